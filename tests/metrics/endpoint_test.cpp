// "/api/metrics" through the loopback server, the token guard and a real
// OpenSSH server on a loopback port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "store/json_codec.h"
#include "store/store.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// A private sshd for root logins with one authorized key; extra lines go into
// its configuration.
class Sshd {
 public:
  explicit Sshd(const std::string& extra = "") : port(freePort()) {
    const std::string& d = dir_.path();
    runShell("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host && " +
             "ssh-keygen -q -t ed25519 -N '' -C probe -f " + d + "/client && " +  //
             "cp " + d + "/client.pub " + d + "/authorized_keys");
    std::ofstream(d + "/sshd_config") << "ListenAddress 127.0.0.1\n"
                                      << "Port " << port << "\n"
                                      << "HostKey " << d << "/host\n"
                                      << "PidFile " << d << "/sshd.pid\n"
                                      << "AuthorizedKeysFile " << d << "/authorized_keys\n"
                                      << "PermitRootLogin prohibit-password\n"
                                      << "StrictModes no\nUsePAM no\nUseDNS no\n"
                                      << "SetEnv SHLVL=1\n"  // skips root's slow .bashrc
                                      << extra;
    mkdir("/run/sshd", 0755);  // sshd insists on it
    sshd_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"});
    listening = sshd_->waitForLine("Server listening", std::chrono::seconds(10)).has_value();
  }

  // A saved server for root at this sshd, logging in with the authorized key.
  Host addTo(Store& store) {
    SSHKey key;
    key.ID = newID();
    key.Name = "probe";
    key.Type = "ed25519";
    key.PublicKey = readFile(dir_.path() + "/client.pub");
    key.PrivateKey = readFile(dir_.path() + "/client");
    Host h;
    h.ID = newID();
    h.Address = "127.0.0.1";
    h.Port = port;
    h.Username = "root";
    h.KeyID = key.ID;
    (void)store.Update([&](LocalFile& f) {
      upsert(f.Vault.Keys, key);
      upsert(f.Vault.Hosts, h);
    });
    return h;
  }

  int port;
  bool listening = false;

 private:
  TempDir dir_;
  std::unique_ptr<Child> sshd_;
};

json::value parse(const HttpReply& r) {
  auto v = codec::parseFirst(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::value();
}

std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : "";
}

// The host-key conflict answer of an unknown server, then trusting its key.
void trustFirst(TestApp& t, const Host& h) {
  HttpReply r = t.call("GET", "/api/metrics?host=" + h.ID);
  ASSERT_EQ(r.status, 409) << r.body;
  json::value v = parse(r);
  EXPECT_EQ(text(v.at("error")), "HOSTKEY");
  EXPECT_EQ(text(v.at("hostkey").at("host_port")), "127.0.0.1:" + std::to_string(h.Port));
  EXPECT_EQ(text(v.at("hostkey").at("key_type")), "ssh-ed25519");
  ASSERT_EQ(t.call("POST", "/api/trust", codec::encode(v.at("hostkey"))).status, 200);
}

TEST(MetricsEndpoint, ServersThatAreNotSavedAnswer502) {
  TestApp t;
  Host gone;
  gone.ID = newID();
  gone.Address = "127.0.0.1";
  gone.Port = 22;
  ASSERT_TRUE(t.app().store->Update([&](LocalFile& f) {
    upsert(f.Vault.Hosts, gone);
    markDeleted(f.Vault.Hosts, gone.ID);
  }));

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
  Host h;
  h.ID = newID();
  h.Address = "127.0.0.1";
  h.Port = freePort();
  h.Username = "root";
  ASSERT_TRUE(t.app().store->Update([&](LocalFile& f) { upsert(f.Vault.Hosts, h); }));
  HttpReply r = t.call("GET", "/api/metrics?host=" + h.ID);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"PASSWORD_REQUIRED\"}\n");
}

// A saved server at a private sshd whose host key was trusted the way the page
// does it: through the 409 answer and "/api/trust".
class MetricsOverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "sshd logins here need root";
  }
  void start(const std::string& extra = "") {
    sshd = std::make_unique<Sshd>(extra);
    ASSERT_TRUE(sshd->listening);
    host = sshd->addTo(*t.app().store);
    trustFirst(t, host);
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
