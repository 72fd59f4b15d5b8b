/*
 * Derives the account keys. PBKDF2-HMAC-SHA-256 stretches the password into a 32-byte master key,
 * salted with a fixed label plus the normalised address. Two HMAC-SHA-256 outputs of that master
 * key, under the texts "enc" and "auth", give the two keys.
 */
#include "sync/vault_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/text.h"

namespace {

// Part of the shared format: the phone app derives with the same label.
constexpr std::string_view kSaltLabel = "tarvok-v1:";

// SHA-256 output is 32 bytes, so both derived keys are that long.
Result<std::string> hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    return failure("HMAC-SHA-256 failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string normaliseEmail(std::string_view email) {
  return lowerUnicode(trimUnicodeSpace(email));
}

Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                 size_t length) {
  std::string out(length, '\0');
  if (!PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                         iterations, EVP_sha256(), int(length),
                         reinterpret_cast<unsigned char*>(out.data())))
    return failure("PBKDF2 failed");
  return out;
}

Result<VaultKeys> deriveKeys(std::string_view email, std::string_view password) {
  std::string salt = std::string(kSaltLabel) + normaliseEmail(email);
  auto master = pbkdf2Sha256(password, salt, kSyncIterations, 32);
  if (!master) return std::unexpected(master.error());
  auto enc = hmacSha256(*master, "enc");
  auto auth = hmacSha256(*master, "auth");
  // The master key is wiped before either error is returned, so it is cleared on every path after
  // derivation.
  OPENSSL_cleanse(master->data(), master->size());
  if (!enc) return std::unexpected(enc.error());
  if (!auth) return std::unexpected(auth.error());
  return VaultKeys{std::move(*enc), std::move(*auth)};
}
