/*
 * Turns a PEM key block into an OpenSSL key. decodePemKey decides from the block type and its
 * Proc-Type header whether the key is encrypted, and checks that against whether a passphrase was
 * given. Clear blocks go straight to parseDer. Encrypted PKCS#8 is decrypted by OpenSSL's PKCS#8
 * routine. Legacy-encrypted blocks go through decryptLegacy and then parseDer. Failures after a
 * passphrase is supplied are mostly reported as a wrong passphrase.
 */
#include "ssh/pem_key.h"

#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <array>

#include "ssh/quoted.h"

namespace {

constexpr std::string_view kRsa = "RSA PRIVATE KEY", kEc = "EC PRIVATE KEY",
                           kDsa = "DSA PRIVATE KEY", kPkcs8 = "PRIVATE KEY",
                           kEncryptedPkcs8 = "ENCRYPTED PRIVATE KEY";

std::unexpected<Error> wrongPassphrase() {
  return failure("x509: decryption password incorrect");
}

// Key bytes are wiped when they go.
struct SecretBytes {
  std::string data;
  ~SecretBytes() { OPENSSL_cleanse(data.data(), data.size()); }
};

Result<EvpPkeyPtr> parseDer(std::string_view type, std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  long len = long(der.size());
  EVP_PKEY* key = nullptr;
  if (type == kPkcs8) {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info) key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
  } else {
    // Only the RSA, EC and DSA block types reach this branch from decodePemKey, so the last choice
    // stands for DSA.
    int id = type == kRsa ? EVP_PKEY_RSA : type == kEc ? EVP_PKEY_EC : EVP_PKEY_DSA;
    key = d2i_PrivateKey(id, nullptr, &p, len);
  }
  if (!key) return failure("ssh: malformed key in " + quoted(type) + " block");
  return EvpPkeyPtr(key);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The RFC 1421 encryption that OpenSSL writes for "-traditional" keys: the key
// is MD5(passphrase, salt) chained as EVP_BytesToKey does, the salt being the
// first 8 bytes of the IV from the DEK-Info header.
Result<SecretBytes> decryptLegacy(const PemBlock& b, std::string_view passphrase) {
  std::string dek = b.header("DEK-Info");
  size_t comma = dek.find(',');
  // Without a comma the whole header is taken as the cipher name, and the comma test below rejects
  // it.
  std::string name = dek.substr(0, comma);
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(name.c_str());
  if (comma == std::string::npos || !cipher)
    return failure("ssh: cannot decode encrypted private keys: unknown cipher " + quoted(name));
  std::string ivHex = dek.substr(comma + 1);
  std::string iv;
  // Hex pairs are decoded until a non-hex digit stops the loop; the length test below then rejects
  // the IV. It also rejects an odd count of digits: 33 digits give 16 bytes, and 32 is not 33.
  for (size_t i = 0; i + 1 < ivHex.size(); i += 2) {
    int hi = hexDigit(ivHex[i]), lo = hexDigit(ivHex[i + 1]);
    if (hi < 0 || lo < 0) break;
    iv.push_back(char(hi << 4 | lo));
  }
  // For AES-128-CBC the IV must be 16 bytes, that is 32 hex digits. At least 8 bytes are needed
  // because the salt is taken from them.
  if (iv.size() * 2 != ivHex.size() || int(iv.size()) != EVP_CIPHER_get_iv_length(cipher) ||
      iv.size() < 8)
    return failure("ssh: cannot decode encrypted private keys: malformed DEK-Info IV");

  std::array<unsigned char, EVP_MAX_KEY_LENGTH> key{};
  auto ivBytes = reinterpret_cast<const unsigned char*>(iv.data());
  // One MD5 round with the 8-byte salt derives as many key bytes as the cipher needs. No IV is
  // derived here, because the IV comes from the header.
  if (!EVP_BytesToKey(cipher, EVP_md5(), ivBytes,
                      reinterpret_cast<const unsigned char*>(passphrase.data()),
                      int(passphrase.size()), 1, key.data(), nullptr))
    return failure("ssh: cannot decode encrypted private keys");
  SecretBytes out;
  // One spare block covers what DecryptUpdate and DecryptFinal may write beyond the ciphertext
  // length before the padding is stripped.
  out.data.resize(b.bytes.size() + size_t(EVP_CIPHER_get_block_size(cipher)));
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto outBytes = reinterpret_cast<unsigned char*>(out.data.data());
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), ivBytes) &&
      EVP_DecryptUpdate(ctx, outBytes, &n, reinterpret_cast<const unsigned char*>(b.bytes.data()),
                        int(b.bytes.size())) &&
      EVP_DecryptFinal_ex(ctx, outBytes + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key.data(), key.size());
  // The padding check is the only sign of a wrong passphrase this format has.
  if (!ok) return wrongPassphrase();
  // The buffer shrinks to the bytes actually produced, dropping the spare block and the padding.
  out.data.resize(size_t(n + tail));
  return out;
}

Result<EvpPkeyPtr> decodeEncryptedPkcs8(std::string_view der, std::string_view passphrase) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, long(der.size()));
  if (!sig) return failure("ssh: malformed key in \"ENCRYPTED PRIVATE KEY\" block");
  PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(sig, passphrase.data(), int(passphrase.size()));
  X509_SIG_free(sig);
  // A failed decryption and a result that is not a key are both reported as a wrong passphrase.
  if (!info) return wrongPassphrase();
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return wrongPassphrase();
  return EvpPkeyPtr(key);
}

}  // namespace

bool isPemKeyType(std::string_view type) {
  return type == kRsa || type == kEc || type == kDsa || type == kPkcs8 || type == kEncryptedPkcs8;
}

Result<EvpPkeyPtr> decodePemKey(const PemBlock& b, std::string_view passphrase) {
  // Legacy encryption is recognised by a Proc-Type value containing ENCRYPTED, as in
  // "4,ENCRYPTED".
  bool legacyEncrypted = b.header("Proc-Type").find("ENCRYPTED") != std::string::npos;
  bool encrypted = legacyEncrypted || b.type == kEncryptedPkcs8;
  if (passphrase.empty()) {
    if (encrypted) return failure("ssh: this private key is passphrase protected");
    return parseDer(b.type, b.bytes);
  }
  if (!encrypted) return failure("ssh: not an encrypted key");
  if (b.type == kEncryptedPkcs8) return decodeEncryptedPkcs8(b.bytes, passphrase);
  auto der = decryptLegacy(b, passphrase);
  if (!der) return std::unexpected(der.error());
  // A wrong passphrase can pass the padding check and leave noise, which then
  // does not parse.
  auto key = parseDer(b.type, der->data);
  if (!key) return wrongPassphrase();
  return key;
}
