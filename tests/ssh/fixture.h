#pragma once
// One sshd per test program, reached with a key that it accepts, and an
// application with a loopback server whose saved servers point at it.
#include <gtest/gtest.h>

#include "ssh/conns.h"
#include "ssh/host_keys.h"
#include "store/store.h"
#include "tests/support/loopback.h"
#include "tests/support/ssh_app.h"
#include "tests/support/ssh_peers.h"

struct SharedSshd {
  Sshd sshd{2};
  KeyPair key = makeKeyPair();
  SharedSshd() { sshd.authorize(key.publicLine); }
};

inline SharedSshd& sharedSshd() {
  static SharedSshd* s = [] {
    auto* made = new SharedSshd;
    std::atexit([] { delete s; });
    return made;
  }();
  return *s;
}

class SshTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer().sshd.ok()); }
  SharedSshd& peer() { return sharedSshd(); }
  App& app() { return web.app(); }
  // A server on the shared sshd as root with the accepted key, its host key
  // trusted under its address text unless told otherwise.
  Host keyHost(const std::string& address = "127.0.0.1", int port = 0, bool trusted = true,
               const std::string& jump = "") {
    if (port == 0) port = peer().sshd.port();
    if (keyId.empty()) keyId = addKey(app(), peer().key.privateKey, peer().key.publicLine);
    Host h = addHost(app(), address, port, "root", "", keyId, jump);
    if (trusted) trustKey(app(), address + ":" + std::to_string(port), peer().sshd.fingerprint());
    return h;
  }

  TestApp web;
  std::string keyId;
};

// A server on the asyncssh peer with a stored password and a trusted host key.
inline Host asyncHost(App& app, const AsyncSshServer& server, const std::string& password = "pw") {
  Host h = addHost(app, "127.0.0.1", server.port(), "u", password);
  trustKey(app, addressText(h), server.fingerprint());
  return h;
}
