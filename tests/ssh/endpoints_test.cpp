/*
 * Drives the app's HTTP API against real SSH peers and checks each status code and JSON body. The
 * connect test walks the pages a client meets in order: 401 asking for a password, then 409
 * carrying the unknown host key record, then 400 for malformed trust bodies, then 200 once the
 * record is posted back to /api/trust. The exec test sends one command to a list of host IDs and
 * reads one result object per distinct ID. The install-key tests check that a key line lands in
 * the remote authorized_keys once, that the host then points at the key, and how missing records,
 * unreachable hosts and a failing remote step map to 404, 502 and 500.
 */
#include <boost/json.hpp>

#include "ssh/host_keys.h"
#include "tests/ssh/fixture.h"

namespace json = boost::json;

TEST_F(SshTest, ConnectAndTrustEndpointsWalkThePageSequence) {
  AsyncSshServer server({.password = "pw"});
  ASSERT_TRUE(server.ok());
  Host h = addHost(app(), "127.0.0.1", server.port(), "u");
  // No password is sent, so the first call must stop at the password step even though the server
  // would accept "pw".
  std::string body = R"({"host_id":")" + h.ID + R"("})";

  auto first = web.call("POST", "/api/connect", body);
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(first.body, "{\"error\":\"PASSWORD_REQUIRED\"}\n");

  std::string withPw = R"({"host_id":")" + h.ID + R"(","password":"pw"})";
  auto second = web.call("POST", "/api/connect", withPw);
  ASSERT_EQ(second.status, 409);
  json::value conflict = json::parse(second.body);
  EXPECT_EQ(conflict.at("error"), "HOSTKEY");
  const auto& record = conflict.at("hostkey").as_object();
  EXPECT_EQ(record.at("host_port").as_string(), addressText(h));
  EXPECT_EQ(record.at("fingerprint").as_string(), server.fingerprint());
  // Nothing was trusted for this address before, so the record is expected to have no "previous"
  // member.
  EXPECT_FALSE(record.contains("previous"));

  struct Bad {
    std::string body;
  } bad[] = {{""}, {"not json"}, {R"({"host_port":"x:22","fingerprint":""})"}};
  for (const auto& b : bad) {
    auto r = web.call("POST", "/api/trust", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, "{\"error\":\"bad request\"}\n");
  }
  // The conflict record is sent back unchanged as the trust request, which is what lets the third
  // connect with the same password succeed.
  EXPECT_EQ(web.call("POST", "/api/trust", json::serialize(record)).status, 200);
  auto third = web.call("POST", "/api/connect", withPw);
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "{\"ok\":true}\n");
  EXPECT_EQ(app().store->Host(h.ID)->Password, "pw");

  // An unknown host ID on connect is a 502, unlike the install-key endpoint below, which answers
  // 404 for unknown records.
  auto unknown = web.call("POST", "/api/connect", R"({"host_id":"nope"})");
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body, "{\"error\":\"host not found\"}\n");
}

TEST_F(SshTest, ExecRunsOnEveryListedServer) {
  Host a = keyHost();
  Host b = keyHost("localhost", 0, true);
  Host refused = addHost(app(), "127.0.0.1", 1, "root", "pw");
  // Results are keyed by host ID, so the repeated a collapses into one entry: a, b, "missing" and
  // the refused host make the four members checked below.
  json::object req{{"host_ids", json::array{a.ID, b.ID, a.ID, "missing", refused.ID}},
                   {"command", "echo $((1+2)); echo err >&2; exit 7"}};
  auto r = web.call("POST", "/api/exec", json::serialize(req));
  ASSERT_EQ(r.status, 200);
  json::object answer = json::parse(r.body).as_object();
  EXPECT_EQ(answer.size(), 4u);
  for (const Host& h : {a, b}) {
    const auto& res = answer.at(h.ID).as_object();
    EXPECT_EQ(res.at("code"), 7);
    // Standard output and standard error arrive in one "output" string, with the final newline
    // trimmed, and a nonzero exit is a code rather than an error.
    EXPECT_EQ(res.at("output"), "3\nerr");
    EXPECT_FALSE(res.contains("error"));
  }
  EXPECT_EQ(answer.at("missing"),
            json::parse(R"({"code":-1,"output":"","millis":0,"error":"host not found"})"));
  // Port 1 on loopback refuses the TCP connection, and that failure is reported with a hint about
  // the SSH port.
  EXPECT_EQ(answer.at(refused.ID).at("error"), "Connection refused (is SSH running on that port?)");
  // An empty request object yields an empty answer object with status text "{}", not an error.
  EXPECT_EQ(web.call("POST", "/api/exec", "{}").body, "{}\n");
}

TEST(InstallKey, AppendsTheLineOnceAndSelectsTheKey) {
  TempDir home;
  // The peer's shell home is a temporary directory, so the authorized_keys file it writes can be
  // read back directly below.
  AsyncSshServer server({.password = "pw", .shellHome = home.path()});
  ASSERT_TRUE(server.ok());
  TestApp web;
  Host h = asyncHost(web.app(), server);
  // A comment with a single quote in it, so the quoting matters.
  std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOk1 it's mine";
  // The public text is stored with leading spaces and a trailing newline, yet the file must end up
  // holding only the trimmed line.
  std::string id = addKey(web.app(), "", "  " + line + "\n");
  std::string body = R"({"key_id":")" + id + R"(","host_id":")" + h.ID + R"("})";
  // Installing the same key twice must still leave a single copy of the line.
  for (int i = 0; i < 2; i++) {
    auto r = web.call("POST", "/api/keys/install", body);
    EXPECT_EQ(r.body, "{\"ok\":true}\n") << i;
  }
  EXPECT_EQ(readText(home.path() + "/.ssh/authorized_keys"), line + "\n");
  auto saved = web.app().store->Host(h.ID);
  EXPECT_EQ(saved->KeyID, id);
  // GE rather than GT, since both timestamps can fall in the same clock tick.
  EXPECT_GE(saved->UpdatedAt, h.UpdatedAt);
  EXPECT_EQ(saved->Password, "pw");

  struct Missing {
    std::string key, host;
  } missing[] = {{"x", h.ID}, {id, "x"}};
  for (const auto& m : missing) {
    auto r = web.call("POST", "/api/keys/install",
                      R"({"key_id":")" + m.key + R"(","host_id":")" + m.host + "\"}");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n");
  }
  // Nothing listens on port 1, so reaching the host fails and the install answers 502.
  Host down = addHost(web.app(), "127.0.0.1", 1, "root", "pw");
  auto unreachable = web.call("POST", "/api/keys/install",
                              R"({"key_id":")" + id + R"(","host_id":")" + down.ID + "\"}");
  EXPECT_EQ(unreachable.status, 502);
}

TEST(InstallKey, OutputWithoutOKIsAServerError) {
  TempDir home;
  // ~/.ssh cannot be made: a file stands in its place.
  writeText(home.path() + "/.ssh", "");
  AsyncSshServer server({.password = "pw", .shellHome = home.path()});
  ASSERT_TRUE(server.ok());
  TestApp web;
  Host h = asyncHost(web.app(), server);
  std::string id = addKey(web.app(), "", "ssh-ed25519 AAAA x");
  auto r = web.call("POST", "/api/keys/install",
                    R"({"key_id":")" + id + R"(","host_id":")" + h.ID + "\"}");
  // The remote step fails, and its error text, including the "File exists" message, is returned in
  // the 500 body.
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("File exists"), std::string::npos) << r.body;
  // KeyID is optional and must stay absent, because a failed install does not select the key.
  EXPECT_FALSE(web.app().store->Host(h.ID)->KeyID);
}
