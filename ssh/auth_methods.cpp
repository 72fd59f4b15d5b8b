#include <libssh/libssh.h>
#include <openssl/evp.h>

#include "ssh/conns.h"
#include "store/store.h"

namespace {

// The cipher named in an OpenSSH-format key ("none" when unencrypted); empty
// for other formats.
std::string opensshCipher(const std::string& text) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  auto at = text.find(begin);
  if (at == std::string::npos) return "";
  std::string b64;
  for (size_t i = at + begin.size(); i < text.size() && text[i] != '-'; i++)
    if (!isspace(static_cast<unsigned char>(text[i]))) b64 += text[i];
  b64.resize(std::min<size_t>(b64.size(), 64));
  std::string raw(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  const size_t magic = 15;  // "openssh-key-v1" and its NUL
  if (n < int(magic + 4)) return "?";
  auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + magic;
  size_t len = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
  if (magic + 4 + len > size_t(n)) return "?";
  return raw.substr(magic + 4, len);
}

// Parses a saved private key for public-key authentication.
std::shared_ptr<ssh_key_struct> parseKey(const std::string& text, const std::string& passphrase) {
  ssh_key key = nullptr;
  // libssh's reader crashes on these ciphers: such keys are not offered.
  std::string cipher = opensshCipher(text);
  if (cipher.find("gcm") != std::string::npos || cipher.find("chacha20") != std::string::npos ||
      cipher == "?")
    return nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase.c_str(), nullptr, nullptr, &key) !=
      SSH_OK)
    return nullptr;
  return std::shared_ptr<ssh_key_struct>(key, ssh_key_free);
}

}  // namespace

Result<std::vector<AuthMethod>> Conns::authMethods(const std::string& password, const Host& host) {
  std::vector<AuthMethod> methods;
  if (host.KeyID) {
    if (auto k = store_.Key(*host.KeyID)) {
      if (auto key = parseKey(k->PrivateKey, k->Passphrase))
        methods.push_back({AuthMethod::Kind::PublicKey, key, ""});
    }
  }
  const std::string& pw = host.Password.empty() ? password : host.Password;
  if (!pw.empty()) {
    methods.push_back({AuthMethod::Kind::Password, nullptr, pw});
    methods.push_back({AuthMethod::Kind::KeyboardInteractive, nullptr, pw});
  }
  if (methods.empty()) return std::unexpected(passwordRequired());
  return methods;
}
