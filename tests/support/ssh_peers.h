#pragma once
// Real SSH servers on 127.0.0.1 for tests: a private OpenSSH sshd and the
// scriptable asyncssh server (tests/support/asyncssh_server.py).
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peer_helpers.h"
#include "tests/support/process.h"
#include "tests/support/test_dirs.h"

struct KeyPair {
  std::string privateKey;  // OpenSSH format, unencrypted
  std::string publicLine;  // authorized_keys line without its line feed
};
// A fresh client key pair ("ed25519", "ecdsa", "rsa"), made by ssh-keygen.
KeyPair makeKeyPair(const std::string& type = "ed25519", const std::string& passphrase = "");

// The SHA-256 fingerprint of a public key file, as ssh-keygen prints it.
std::string fingerprintOf(const std::string& publicKeyFile);

class Sshd {
 public:
  // Listens on `ports` free ports (at least one) on each of 127.0.0.1 …
  // 127.0.0.<addresses>; sshd allows at most 16 listening sockets.
  explicit Sshd(int ports = 1, int addresses = 1);
  ~Sshd();
  int port(int i = 0) const { return ports_.at(size_t(i)); }
  bool ok() const { return ok_; }
  // Adds a line to the authorized keys of every user.
  void authorize(const std::string& publicLine);
  // The host key's fingerprint, "SHA256:…".
  std::string fingerprint() const;
  void stop();

 private:
  TempDir dir_;
  std::vector<int> ports_;
  std::unique_ptr<Child> proc_;
  bool ok_ = false;
};

struct AsyncSshOptions {
  std::string password = "secret";
  bool kbdintOnly = false;      // password authentication always refused
  bool noPassword = false;      // password authentication not offered
  bool refuseSessions = false;  // every session channel refused
  std::string shellHome;        // commands run by /bin/sh with this HOME; else echoed
};

class AsyncSshServer {
 public:
  explicit AsyncSshServer(AsyncSshOptions opts = {});
  int port() const { return port_; }
  bool ok() const { return port_ > 0; }
  std::string fingerprint() const;
  // Lines logged so far: "auth <method>", "answers <n> <all right>", "global <name>".
  std::vector<std::string> log() const;
  // Stops answering (SIGSTOP) or answers again (SIGCONT).
  void pause(bool stopped);

 private:
  TempDir dir_;
  std::unique_ptr<Child> proc_;
  int port_ = 0;
};
