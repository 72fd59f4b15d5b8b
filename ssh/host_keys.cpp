/*
 * Formats a host's address and port for known-host lookup, and computes SHA-256 host-key
 * fingerprints with libssh hashing and OpenSSL base64.
 */
#include "ssh/host_keys.h"

#include <libssh/libssh.h>
#include <openssl/evp.h>

int portOf(const Host& h) {
  return h.Port == 0 ? 22 : int(h.Port);
}

std::string addressText(const Host& h) {
  std::string port = std::to_string(portOf(h));
  // Any colon is taken to mean an IPv6 address, which is bracketed: ::1 with port 0 gives
  // [::1]:22.
  if (h.Address.find(':') != std::string::npos) return "[" + h.Address + "]:" + port;
  return h.Address + ":" + port;
}

Result<std::string> fingerprint(ssh_key_struct* key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0)
    return failure("ssh: cannot hash the host key");
  // Base64 takes 4 characters per 3 bytes plus a NUL, so a 32-byte digest needs 45.
  // EVP_EncodeBlock writes 44 characters ending in one '='; trimming that leaves 43.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), hash, int(len));
  ssh_clean_pubkey_hash(&hash);
  b64.resize(size_t(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}
