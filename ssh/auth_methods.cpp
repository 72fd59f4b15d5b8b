/*
 * Builds the ordered sign-in methods for a host: a stored public key first, then password and
 * keyboard-interactive, both with the same secret. The host's saved password wins over the one
 * passed in; with no method the error is passwordRequired().
 */
#include "ssh/conns.h"
#include "ssh/private_key.h"
#include "store/store.h"

Result<std::vector<AuthMethod>> Conns::authMethods(const std::string& password, const Host& host) {
  std::vector<AuthMethod> methods;
  if (host.KeyID) {
    // A missing or unreadable key adds nothing; the password may still do.
    if (auto k = store_.Key(*host.KeyID))
      if (auto key = loadPrivateKey(k->PrivateKey, k->Passphrase))
        methods.push_back({AuthMethod::Kind::PublicKey,
                           std::shared_ptr<ssh_key_struct>(key->release(), ssh_key_free), ""});
  }
  const std::string& pw = host.Password.empty() ? password : host.Password;
  if (!pw.empty()) {
    methods.push_back({AuthMethod::Kind::Password, nullptr, pw});
    methods.push_back({AuthMethod::Kind::KeyboardInteractive, nullptr, pw});
  }
  if (methods.empty()) return std::unexpected(passwordRequired());
  return methods;
}
