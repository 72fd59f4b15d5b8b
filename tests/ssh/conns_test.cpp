#include <sys/socket.h>

#include "ssh/errors.h"
#include "ssh/host_keys.h"
#include "ssh/run_cmd.h"
#include "tests/ssh/fixture.h"

using namespace std::chrono_literals;

TEST(AddressText, FollowsTheBracketRule) {
  struct Case {
    std::string address;
    int64_t port;
    std::string text;
  } cases[] = {{"10.0.0.5", 2222, "10.0.0.5:2222"},
               {"fe80::1", 22, "[fe80::1]:22"},
               {"[::1]", 0, "[[::1]]:22"},
               {"Example.COM ", 0, "Example.COM :22"}};
  for (const auto& c : cases) {
    Host h;
    h.Address = c.address;
    h.Port = c.port;
    EXPECT_EQ(addressText(h), c.text);
  }
}

TEST_F(SshTest, KeyLoginRunsCommandsAndPoolsTheConnection) {
  Host h = keyHost();
  auto c = app().clientFor(h.ID, "");
  ASSERT_TRUE(c) << c.error().message();
  CmdResult r = runCmd(*c->first, "whoami", 10s);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "root");
  int64_t first = app().store->Host(h.ID)->LastConnected;
  EXPECT_GT(first, 0);

  auto again = app().clientFor(h.ID, "pw");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, c->first);
  auto stored = app().store->Host(h.ID);
  EXPECT_EQ(stored->LastConnected, first);
  EXPECT_EQ(stored->Password, "");
}

TEST_F(SshTest, HostKeysAreTrustedPerAddressText) {
  Host byIp = keyHost("127.0.0.1", 0, true);
  Host byName = keyHost("localhost", 0, false);
  ASSERT_TRUE(app().clientFor(byIp.ID, ""));
  auto refused = app().clientFor(byName.ID, "");
  ASSERT_FALSE(refused);
  const HostKeyError* hk = refused.error().find<HostKeyError>();
  ASSERT_NE(hk, nullptr);
  EXPECT_NE(refused.error().message().find("HOSTKEY"), std::string::npos);
  EXPECT_EQ(hk->HostPort, "localhost:" + std::to_string(peer().sshd.port()));
  EXPECT_EQ(hk->Fingerprint, peer().sshd.fingerprint());
  EXPECT_EQ(hk->KeyType, "ssh-ed25519");
  EXPECT_EQ(hk->Previous, "");

  app().conns->Trust(*hk);
  EXPECT_TRUE(app().clientFor(byName.ID, ""));
}

TEST_F(SshTest, ChangedKeyNamesThePreviousOneAndTrustReplacesIt) {
  Host h = keyHost("127.0.0.1", 0, false);
  std::string text = addressText(h);
  trustKey(app(), "other:22", "SHA256:x");
  trustKey(app(), text, "SHA256:old");
  auto refused = app().clientFor(h.ID, "");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().find<HostKeyError>(), nullptr);
  EXPECT_EQ(refused.error().find<HostKeyError>()->Previous, "SHA256:old");
  app().conns->Trust(*refused.error().find<HostKeyError>());
  auto known = app().store->Snapshot().KnownHosts;
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].HostPort, "other:22");
  EXPECT_EQ(known[1].HostPort, text);
  EXPECT_EQ(known[1].Fingerprint, peer().sshd.fingerprint());
}

TEST_F(SshTest, JumpChainsUpToThreeHopsConnect) {
  // chain[n] is reached through n jump hosts; none is pooled before the longest is tried.
  std::vector<Host> chain = {keyHost()};
  for (int hops = 1; hops <= 4; hops++)
    chain.push_back(keyHost("127.0.0.1", peer().sshd.port(1), true, chain.back().ID));
  auto tooLong = app().clientFor(chain[4].ID, "");
  ASSERT_FALSE(tooLong);
  std::string m = tooLong.error().message();
  EXPECT_EQ(m, "jump host: jump host: jump host: jump host: jump host chain too long");
  for (int hops = 3; hops >= 1; hops--) {
    auto c = app().clientFor(chain[size_t(hops)].ID, "");
    ASSERT_TRUE(c) << hops << ": " << c.error().message();
    EXPECT_EQ(runCmd(*c->first, "echo $SSH_CONNECTION", 10s).output.substr(0, 10), "127.0.0.1 ");
  }
}

TEST_F(SshTest, JumpCyclesAndMissingJumpHostsFail) {
  Host a = keyHost();
  Host b = keyHost("127.0.0.1", 0, true, a.ID);
  a.JumpHostID = b.ID;
  (void)app().store->Update([&](LocalFile& f) { upsert(f.Vault.Hosts, a); });
  auto cycle = app().clientFor(a.ID, "");
  ASSERT_FALSE(cycle);
  EXPECT_TRUE(cycle.error().message().ends_with("jump host chain too long"));

  Host orphan = keyHost("127.0.0.1", 0, true, "no-such-id");
  auto missing = app().clientFor(orphan.ID, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "jump host not found");

  Host self = keyHost();
  self.JumpHostID = self.ID;
  (void)app().store->Update([&](LocalFile& f) { upsert(f.Vault.Hosts, self); });
  EXPECT_TRUE(app().clientFor(self.ID, ""));
}

TEST_F(SshTest, JumpHostWithoutCredentialsNeedsAPassword) {
  Host jump = addHost(app(), "127.0.0.1", peer().sshd.port(), "root");
  Host target = keyHost("127.0.0.1", 0, true, jump.ID);
  auto c = app().clientFor(target.ID, "typed");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is<PasswordRequired>());
  EXPECT_EQ(c.error().message(), "jump host: PASSWORD_REQUIRED");
}

TEST_F(SshTest, DeadPooledConnectionIsProbedAndRedialled) {
  Host h = keyHost();
  auto first = app().clientFor(h.ID, "");
  ASSERT_TRUE(first);
  // The server side ends the connection: every sshd child of this test's login goes.
  EXPECT_EQ(runCmd(*first->first, "kill -9 $PPID", 10s).code, -1);
  auto second = app().clientFor(h.ID, "");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->first, first->first);
  EXPECT_EQ(runCmd(*second->first, "echo again", 10s).output, "again");

  app().conns->Drop(h.ID);
  EXPECT_TRUE(second->first->closed());
}

TEST_F(SshTest, NetworkErrorsReadAsFriendlyTexts) {
  struct Case {
    std::string address;
    int port;
    std::string shown;
  } cases[] = {{"127.0.0.1", 1, "Connection refused (is SSH running on that port?)"},
               {"no-such-host.invalid", 22, "Unknown host name"},
               {"[::1]", 22, "Unknown host name"}};
  for (const auto& c : cases) {
    Host h = addHost(app(), c.address, c.port, "root", "pw");
    auto r = app().clientFor(h.ID, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(friendly(&r.error()), c.shown) << r.error().message();
  }
}

TEST_F(SshTest, PasswordRequiredBeforeAnyNetworkActivity) {
  // Nothing listens there, so any dial would fail with another error.
  std::string broken =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  Host noKey = addHost(app(), "127.0.0.1", 1, "root");
  Host badKey = addHost(app(), "127.0.0.1", 1, "root", "", addKey(app(), broken));
  Host goneKey = addHost(app(), "127.0.0.1", 1, "root", "", "missing");
  for (const Host& h : {noKey, badKey, goneKey}) {
    auto r = app().clientFor(h.ID, "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<PasswordRequired>());
  }
}

TEST(AuthMethods, KeyThenPasswordThenKeyboardInteractive) {
  AsyncSshServer server({.password = "right", .kbdintOnly = true});
  ASSERT_TRUE(server.ok());
  TestApp web;
  KeyPair unknownKey = makeKeyPair();
  std::string key = addKey(web.app(), unknownKey.privateKey);
  Host h = addHost(web.app(), "127.0.0.1", server.port(), "u", "right", key);
  trustKey(web.app(), addressText(h), server.fingerprint());
  auto c = web.app().clientFor(h.ID, "ignored");
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::string> auth;
  for (auto& l : server.log())
    if (!l.starts_with("global")) auth.push_back(l);
  EXPECT_EQ(auth, (std::vector<std::string>{"auth publickey", "auth password",
                                            "auth keyboard-interactive", "answers 3 True"}));
}

TEST(AuthMethods, TypedPasswordIsSavedOnlyWhenNoneIsStored) {
  AsyncSshServer server({.password = "typed"});
  ASSERT_TRUE(server.ok());
  TestApp web;
  Host fresh = addHost(web.app(), "127.0.0.1", server.port(), "u");
  Host stored = addHost(web.app(), "127.0.0.1", server.port(), "u", "typed");
  trustKey(web.app(), addressText(fresh), server.fingerprint());
  int64_t before = fresh.UpdatedAt;
  ASSERT_TRUE(web.app().clientFor(fresh.ID, "typed"));
  auto saved = web.app().store->Host(fresh.ID);
  EXPECT_EQ(saved->Password, "typed");
  EXPECT_GE(saved->UpdatedAt, before);
  EXPECT_GT(saved->LastConnected, 0);

  ASSERT_TRUE(web.app().clientFor(stored.ID, "other"));
  EXPECT_EQ(web.app().store->Host(stored.ID)->Password, "typed");

  Host wrong = addHost(web.app(), "127.0.0.1", server.port(), "u");
  auto refused = web.app().clientFor(wrong.ID, "nope");
  ASSERT_FALSE(refused);
  EXPECT_EQ(friendly(&refused.error()), "Authentication failed: wrong password or key");
  EXPECT_EQ(web.app().store->Host(wrong.ID)->Password, "");
}

TEST(Probe, ServerThatStopsAnsweringIsRedialled) {
  AsyncSshServer server({.password = "pw"});
  ASSERT_TRUE(server.ok());
  TestApp web;
  Host h = asyncHost(web.app(), server);
  auto c = web.app().clientFor(h.ID, "");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->first->probe());
  server.pause(true);
  EXPECT_FALSE(c->first->probe(300ms));
  EXPECT_TRUE(c->first->closed());
  server.pause(false);
  bool logged = false;
  for (auto& l : server.log()) logged = logged || l == "global keepalive@openssh.com";
  EXPECT_TRUE(logged);
  auto again = web.app().clientFor(h.ID, "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->first, c->first);
}
