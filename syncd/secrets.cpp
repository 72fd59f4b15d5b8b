/*
 * Builds the service's digests, tokens, salts and key decoding from OpenSSL's SHA-256, the
 * platform's random bytes and OpenSSL's constant-time comparison. Tokens and salts are fresh
 * random bytes each call.
 */
#include "syncd/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "platform/random.h"

namespace syncd {

std::string sha256(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string newToken() {
  return hexLower(randomBytes(32));
}

std::string tokenDigest(std::string_view token) {
  return sha256(token);
}

std::string newSalt() {
  return randomBytes(16);
}

std::string authDigest(std::string_view salt, std::string_view authKey) {
  std::string input;
  input.reserve(salt.size() + authKey.size());
  // The salt comes first and the key is appended to it directly, with no separator.
  input.append(salt).append(authKey);
  return sha256(input);
}

bool sameBytes(std::string_view a, std::string_view b) {
  // The lengths are compared first and can end the test early; only the contents are compared in
  // constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> decodeAuthKey(std::string_view text) {
  // 32 bytes are 43 base64 digits and one "=": anything else is not such a key.
  if (text.size() != 44 || text[43] != '=') return std::nullopt;
  // Only the first 43 characters are checked as digits, since the 44th was already required to be
  // "=".
  for (size_t i = 0; i < 43; ++i) {
    char c = text[i];
    bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (!digit) return std::nullopt;
  }
  unsigned char out[33];
  // EVP_DecodeBlock counts the padding as output: 44 digits always give 33 bytes.
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 44);
  if (n != 33) return std::nullopt;
  // The byte counted for the padding is dropped, leaving the 32 key bytes.
  return std::string(reinterpret_cast<char*>(out), 32);
}

}  // namespace syncd
