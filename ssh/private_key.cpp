/*
 * Loads private keys for the SSH library and generates Ed25519 keys. loadPrivateKey takes the
 * first PEM block. OpenSSH containers go through loadOpenssh, which checks them before the library
 * reads them. The older PEM formats go through loadPem, which decodes them with OpenSSL, checks
 * the algorithm and re-encodes the key in a form the library reads without a passphrase.
 * inspectKey builds on loadPrivateKey, and generateEd25519 writes a fresh key as an OpenSSH
 * container; intermediate key text is held in Secret.
 */
#include "ssh/private_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "ssh/key_wire.h"
#include "ssh/openssh_key.h"
#include "ssh/pem_block.h"
#include "ssh/pem_key.h"
#include "ssh/quoted.h"

namespace {

// Key material is wiped when it goes.
struct Secret {
  std::string data;
  ~Secret() { OPENSSL_cleanse(data.data(), data.size()); }
};

std::unexpected<Error> wrongPassphrase() {
  return failure("x509: decryption password incorrect");
}

Result<SshKeyPtr> importIntoLibssh(const std::string& text, const char* passphrase) {
  ssh_key key = nullptr;
  // A passphrase string is always given: with none, OpenSSL would prompt on the terminal.
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase, nullptr, nullptr, &key) != SSH_OK ||
      !key)
    return failure("ssh: cannot read private key");
  return SshKeyPtr(key);
}

Result<SshKeyPtr> loadOpenssh(const PemBlock& b, std::string_view passphrase) {
  auto c = parseOpensshContainer(b.bytes);
  if (!c) return std::unexpected(c.error());
  // The decoded bytes are armoured again, so the library gets only this block, without its headers
  // or the text around it in the input.
  Secret text{armour(kOpensshBlockType, b.bytes)};
  if (!c->encrypted()) {
    if (!passphrase.empty()) return failure("ssh: key is not password protected");
    if (auto st = checkNoTrailer(*c); !st) return std::unexpected(st.error());
    if (auto st = checkClearPrivateSection(c->privateSection); !st)
      return std::unexpected(st.error());
    auto key = importIntoLibssh(text.data, "");
    // Once the checks above pass, any refusal by the library is reported as a malformed key.
    if (!key) return failure("ssh: malformed OpenSSH private key");
    return key;
  }
  if (passphrase.empty()) return failure("ssh: this private key is passphrase protected");
  // The SSH library must never see another scheme: it fails hard on the AEAD ciphers.
  if (auto st = checkEncryptionScheme(*c); !st) return std::unexpected(st.error());
  if (!opensshTypeHandled(c->publicType())) return failure("ssh: unhandled key type");
  // The passphrase is copied into a Secret to get a NUL-terminated string that is wiped
  // afterwards.
  Secret pass{std::string(passphrase)};
  auto key = importIntoLibssh(text.data, pass.data.c_str());
  // The scheme and key type are already checked, so a failed import is taken as a wrong
  // passphrase.
  if (!key) return wrongPassphrase();
  return key;
}

Status checkAlgorithm(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_DSA:
    case EVP_PKEY_ED25519:
      return {};
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      // If the group name cannot be read, len stays 0 and the empty name is refused below. The
      // accepted names are OpenSSL's names for P-256, P-384 and P-521.
      EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len);
      std::string_view g(group, len);
      if (g == "prime256v1" || g == "secp384r1" || g == "secp521r1") return {};
      return failure("ssh: only P-256, P-384 and P-521 EC keys are supported");
    }
  }
  // RSA, DSA, Ed25519 and the three curves pass; every other algorithm ends here.
  return failure("ssh: unsupported key algorithm");
}

struct Ed25519Raw {
  Secret seed;
  std::string pub;
};

Result<Ed25519Raw> ed25519Raw(EVP_PKEY* k) {
  Ed25519Raw raw{Secret{std::string(32, '\0')}, std::string(32, '\0')};
  size_t seedLen = raw.seed.data.size(), pubLen = raw.pub.size();
  // The lengths are in-out: each starts at 32 as the buffer size and must still be 32 afterwards.
  if (!EVP_PKEY_get_raw_private_key(k, reinterpret_cast<unsigned char*>(raw.seed.data.data()),
                                    &seedLen) ||
      !EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(raw.pub.data()), &pubLen) ||
      seedLen != 32 || pubLen != 32)
    return failure("ssh: cannot read the Ed25519 key");
  return raw;
}

// The armoured OpenSSH container of the key, with a fresh random check-int.
Result<Secret> opensshEd25519Text(const Ed25519Raw& raw, std::string_view comment) {
  uint32_t check = 0;
  // The check-int is drawn from OpenSSL's random source for each container written.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1)
    return failure("ssh: random source failed");
  // The raw container bytes are held in a Secret too, so they are wiped once armoured.
  Secret bytes{writeOpensshEd25519(raw.seed.data, raw.pub, comment, check)};
  return Secret{armour(kOpensshBlockType, bytes.data)};
}

// The SSH library reads Ed25519 fully only from OpenSSH containers, and the
// other algorithms from unencrypted PKCS#8; the key is handed over in that form.
Result<Secret> libsshForm(EVP_PKEY* k) {
  if (EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519) {
    auto raw = ed25519Raw(k);
    if (!raw) return std::unexpected(raw.error());
    // The container made for the library carries an empty comment.
    return opensshEd25519Text(*raw, "");
  }
  BIO* bio = BIO_new(BIO_s_mem());
  Secret out;
  if (bio && PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr)) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    out.data.assign(p, size_t(n));
    // The memory buffer holds the clear key too.
    OPENSSL_cleanse(p, size_t(n));
  }
  BIO_free(bio);
  if (out.data.empty()) return failure("ssh: cannot convert private key");
  return out;
}

Result<SshKeyPtr> loadPem(const PemBlock& b, std::string_view passphrase) {
  auto pkey = decodePemKey(b, passphrase);
  if (!pkey) return std::unexpected(pkey.error());
  if (auto st = checkAlgorithm(pkey->get()); !st) return std::unexpected(st.error());
  auto text = libsshForm(pkey->get());
  if (!text) return std::unexpected(text.error());
  // The re-encoded text is unencrypted, so the library gets an empty passphrase.
  return importIntoLibssh(text->data, "");
}

}  // namespace

Result<SshKeyPtr> loadPrivateKey(std::string_view text, std::string_view passphrase) {
  auto block = firstPemBlock(text);
  if (!block) return failure("ssh: no key found");
  Result<SshKeyPtr> key = block->type == kOpensshBlockType ? loadOpenssh(*block, passphrase)
                          : isPemKeyType(block->type)
                              ? loadPem(*block, passphrase)
                              : failure("ssh: unsupported key type " + quoted(block->type));
  // The decoded block bytes are wiped whichever path ran and whether or not it succeeded.
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  return key;
}

Result<KeyInfo> inspectKey(std::string_view text, std::string_view passphrase,
                           std::string_view comment) {
  auto key = loadPrivateKey(text, passphrase);
  if (!key) return std::unexpected(key.error());
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key->get(), &b64) != SSH_OK || !b64)
    return failure("ssh: cannot export public key");
  std::string blob64(b64);
  ssh_string_free_char(b64);
  auto blob = base64Decode(blob64);
  // A failed decode leaves the reader on an empty view, so the checks below catch both failures
  // together.
  WireReader r(blob ? *blob : std::string_view());
  std::string type(r.str());
  if (!blob || !r.ok() || type.empty()) return failure("ssh: cannot export public key");
  // The public line joins the algorithm name read from the blob, the library's base64 of the blob
  // and the comment.
  return KeyInfo{type, type + " " + blob64 + " " + std::string(comment)};
}

Result<GeneratedKey> generateEd25519(std::string_view comment) {
  EvpPkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!k) return failure("ssh: cannot generate an Ed25519 key: random source failed");
  auto raw = ed25519Raw(k.get());
  if (!raw) return std::unexpected(raw.error());
  auto text = opensshEd25519Text(*raw, comment);
  if (!text) return std::unexpected(text.error().wrap("ssh: cannot generate an Ed25519 key: "));
  // The public line is built from the same blob that writeOpensshEd25519 embeds, so both halves
  // describe one key.
  return GeneratedKey{text->data, "ssh-ed25519 " + base64Encode(ed25519PublicBlob(raw->pub)) + " " +
                                      std::string(comment)};
}
