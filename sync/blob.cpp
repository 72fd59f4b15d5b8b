/*
 * Seals and opens vault blobs. Sealing gzips the plaintext, encrypts it with AES-GCM under a fresh
 * random nonce, and base64-encodes nonce, ciphertext and tag together; opening reverses those
 * steps. The AES-GCM variant is chosen from the key length alone, so both directions share one key
 * check.
 */
#include "sync/blob.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/random.h"
#include "sync/base64.h"
#include "sync/gzip.h"

namespace {

constexpr size_t kNonce = 12, kTag = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<const EVP_CIPHER*> gcmFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
  }
  return failure("crypto/aes: invalid key size " + std::to_string(key.size()));
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace

Result<std::string> sealBlob(std::string_view key, std::string_view plaintext) {
  auto packed = gzipCompress(plaintext);
  if (!packed) return std::unexpected(packed.error());
  auto cipher = gcmFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  // The nonce is also the start of the output. The buffer is sized so that GCM, whose ciphertext
  // is as long as its input, writes in place and the tag fills the last 16 bytes.
  std::string out = randomBytes(kNonce);
  out.resize(kNonce + packed->size() + kTag);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  if (!ctx || !EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, bytes(key), bytes(out)) ||
      !EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonce, &len, bytes(*packed),
                         int(packed->size())) ||
      !EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonce + len, &fin) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                           bytes(out) + kNonce + packed->size()))
    return failure("AES-GCM sealing failed");
  return base64Encode(out);
}

Result<std::string> openBlob(std::string_view key, std::string_view blob) {
  auto raw = base64Decode(blob);
  // Fewer than 28 bytes cannot hold a nonce and a tag. Text that is not base64 gets the same
  // answer before the key length is even checked.
  if (!raw || raw->size() < kNonce + kTag) return failure(std::string(kDecryptFailed));
  auto cipher = gcmFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  std::string_view all(*raw);
  std::string_view nonce = all.substr(0, kNonce);
  std::string_view sealed = all.substr(kNonce, all.size() - kNonce - kTag);
  // Copied into a mutable string because the tag control call takes a non-const pointer.
  std::string tag(all.substr(all.size() - kTag));
  std::string packed(sealed.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  // A tag mismatch shows up only in the final step, which then returns 0 or less.
  if (!ctx || !EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, bytes(key), bytes(nonce)) ||
      !EVP_DecryptUpdate(ctx.get(), bytes(packed), &len, bytes(sealed), int(sealed.size())) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(packed) + len, &fin) <= 0)
    return failure(std::string(kDecryptFailed));
  return gzipDecompress(packed);
}
