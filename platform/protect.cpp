/*
 * Seals and opens byte strings with AES-256-GCM under a 32-byte key read from a per-user key file.
 * A sealed value is the magic "NBP1", a 12-byte random nonce, the ciphertext and a 16-byte tag, so
 * 5 bytes of data become 4+12+5+16 = 37. The effective user id enters every seal as associated
 * data.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/file_io.h"
#include "platform/random.h"

namespace {

constexpr std::string_view kMagic = "NBP1";
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

// Bound into every seal, so bytes sealed for one user never open as another's.
std::string associatedData() {
  return "nimbrel-data:v1:uid=" + std::to_string(geteuid());
}

Result<std::string> loadKey(const std::string& path, bool* missing) {
  *missing = false;
  // O_NOFOLLOW makes a symbolic link at the key path fail to open.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return failure("data key " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  // One byte more than the key is read so a longer file is caught: a 33-byte file reads 33 and is
  // reported damaged.
  std::string key(kKeyLen + 1, '\0');
  ssize_t n = -1;
  if (fstat(fd, &st) == 0) n = read(fd, key.data(), key.size());
  close(fd);
  // The key file must belong to the effective user and carry no group or other permission bits.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return failure("data key " + path + " is not private to this user");
  if (n != ssize_t(kKeyLen)) return failure("data key " + path + " is damaged");
  key.resize(kKeyLen);
  return key;
}

Result<std::string> loadOrCreateKey(const std::string& path) {
  bool missing = false;
  auto key = loadKey(path, &missing);
  // Only a missing file leads to a new key; a foreign, readable-by-others or damaged key file is
  // reported and never overwritten, so data sealed under it stays openable once it is repaired.
  if (key || !missing) return key;
  std::string fresh = randomBytes(kKeyLen);
  if (auto st = writeFileAtomic(path, fresh, 0600); !st) return std::unexpected(st.error());
  return fresh;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

Result<std::string> protect(const std::string& keyPath, std::string_view data) {
  // Empty input returns empty without touching or creating the key.
  if (data.empty()) return std::string();
  auto key = loadOrCreateKey(keyPath);
  if (!key) return key;
  std::string nonce = randomBytes(kNonceLen);
  std::string aad = associatedData();
  std::string out(kMagic);
  out += nonce;
  size_t head = out.size();
  // Room for the ciphertext, which GCM makes the same length as the data, followed by the tag.
  out.resize(head + data.size() + kTagLen);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + head);
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(data.data()),
                        int(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLen), dst + data.size()) != 1)
    return failure("protect: encryption failed");
  return out;
}

Result<std::string> unprotect(const std::string& keyPath, std::string_view sealed) {
  if (sealed.empty()) return std::string();
  // The size check guarantees the body holds at least the tag, so n below cannot underflow.
  if (sealed.size() < kMagic.size() + kNonceLen + kTagLen || !sealed.starts_with(kMagic))
    return failure("the data is not protected data of this program");
  bool missing = false;
  auto key = loadKey(keyPath, &missing);
  if (!key) return key;
  std::string_view nonce = sealed.substr(kMagic.size(), kNonceLen);
  std::string_view body = sealed.substr(kMagic.size() + kNonceLen);
  size_t n = body.size() - kTagLen;
  // The tag is copied because setting it takes a writable pointer; it must be set before the final
  // step, which checks it.
  std::string tag(body.substr(n));
  std::string aad = associatedData();
  std::string out(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  // Decrypted bytes land in out before the tag is checked, but out is returned only when
  // EVP_DecryptFinal_ex accepts the tag.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(body.data()),
                        int(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLen), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) != 1)
    return failure("the data cannot be opened: it is damaged or belongs to another user");
  return out;
}
