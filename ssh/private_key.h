#pragma once
// Private keys: generation of Ed25519 keys in the OpenSSH format, and parsing of
// every accepted private-key text, for import and for authentication alike.
#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

struct SshKeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SshKeyPtr = std::unique_ptr<ssh_key_struct, SshKeyFree>;

struct KeyInfo {
  std::string type;        // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", …
  std::string publicLine;  // type, base64 blob and comment, single spaces, no line feed
};
struct GeneratedKey {
  std::string privateKey;  // OpenSSH format, unencrypted, ends in a line feed
  std::string publicLine;
};

Result<GeneratedKey> generateEd25519(std::string_view comment);
Result<KeyInfo> inspectKey(std::string_view text, std::string_view passphrase,
                           std::string_view comment);
// The key ready for public-key authentication; passphrase empty when none.
Result<SshKeyPtr> loadPrivateKey(std::string_view text, std::string_view passphrase);
