// "/api/metrics" through the loopback server, the token guard and a real
// OpenSSH server on a loopback port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "store/json_codec.h"
#include "store/store.h"
#include "tests/support/loopback.h"
#include "tests/support/peer_helpers.h"
#include "tests/support/ssh_app.h"
#include "tests/support/ssh_peers.h"

namespace {

json::value parse(const HttpReply& r) {
  auto v = codec::parseFirst(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::value();
}

std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : "";
}

TEST(MetricsEndpoint, ServersThatAreNotSavedAnswer502) {
  TestApp t;
  Host gone = addHost(t.app(), "127.0.0.1", 22, "root");
  ASSERT_TRUE(t.app().store->Update([&](LocalFile& f) { markDeleted(f.Vault.Hosts, gone.ID); }));

  for (const std::string& target : {"/api/metrics?host=" + newID(), std::string("/api/metrics"),
                                    "/api/metrics?host=" + gone.ID}) {
    HttpReply r = t.call("GET", target);
    EXPECT_EQ(r.status, 502) << target;
    EXPECT_EQ(r.body, "{\"error\":\"host not found\"}\n") << target;
    EXPECT_EQ(r.header("content-type"), "application/json") << target;
  }
}

TEST(MetricsEndpoint, ServerWithoutKeyOrPasswordAnswers401) {
  TestApp t;
  Host h = addHost(t.app(), "127.0.0.1", freePort(), "root");
  HttpReply r = t.call("GET", "/api/metrics?host=" + h.ID);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"PASSWORD_REQUIRED\"}\n");
}

// A saved server on a private sshd, logging in as root with an accepted key,
// whose host key is trusted the way the page does it: from the 409 answer
// through "/api/trust".
class MetricsOverSsh : public ::testing::Test {
 protected:
  void start(const std::string& extraConfig = "") {
    sshd = std::make_unique<Sshd>(1, 1, extraConfig);
    ASSERT_TRUE(sshd->ok());
    KeyPair key = makeKeyPair();
    sshd->authorize(key.publicLine);
    host = addHost(t.app(), "127.0.0.1", sshd->port(), "root", "",
                   addKey(t.app(), key.privateKey, key.publicLine));

    HttpReply r = sample();
    ASSERT_EQ(r.status, 409) << r.body;
    json::value v = parse(r);
    EXPECT_EQ(text(v.at("error")), "HOSTKEY");
    EXPECT_EQ(text(v.at("hostkey").at("host_port")), "127.0.0.1:" + std::to_string(sshd->port()));
    EXPECT_EQ(text(v.at("hostkey").at("fingerprint")), sshd->fingerprint());
    ASSERT_EQ(t.call("POST", "/api/trust", codec::encode(v.at("hostkey"))).status, 200);
  }
  HttpReply sample() { return t.call("GET", "/api/metrics?host=" + host.ID); }

  TestApp t;
  std::unique_ptr<Sshd> sshd;
  Host host;
};

TEST_F(MetricsOverSsh, SamplesOfARealServer) {
  ASSERT_NO_FATAL_FAILURE(start());
  HttpReply first = sample();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), "application/json");
  json::value s = parse(first);
  // The first sample of a server has no rates yet.
  for (const char* rate : {"cpu", "rx_rate", "tx_rate", "read_rate", "write_rate"})
    EXPECT_EQ(s.at(rate).to_number<double>(), 0) << rate;
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  EXPECT_EQ(text(s.at("hostname")), name);
  EXPECT_EQ(s.at("cores").to_number<int64_t>(), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(s.at("mem_total").to_number<int64_t>(), 0);
  EXPECT_FALSE(s.at("procs").is_null());

  std::this_thread::sleep_for(std::chrono::seconds(1));
  json::value second = parse(sample());
  double cpu = second.at("cpu").to_number<double>();
  EXPECT_TRUE(cpu > 0 && cpu <= 100) << cpu;
  EXPECT_GT(second.at("at").to_number<int64_t>(), s.at("at").to_number<int64_t>());
}

TEST_F(MetricsOverSsh, AKilledProbeStillAnswers) {
  // Whatever command is asked for, the server prints the start of a sample and
  // its shell dies by SIGKILL.
  ASSERT_NO_FATAL_FAILURE(start("ForceCommand echo @@INFO; echo web1; kill -9 $$\n"));
  HttpReply r = sample();
  ASSERT_EQ(r.status, 200) << r.body;
  json::value s = parse(r);
  EXPECT_EQ(text(s.at("hostname")), "web1");
  EXPECT_EQ(s.at("mem_total").to_number<int64_t>(), 0);
  for (const char* list : {"disks", "procs", "failed", "containers"})
    EXPECT_TRUE(s.at(list).is_null()) << list;
}

}  // namespace
