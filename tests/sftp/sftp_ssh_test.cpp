// The file endpoints over a real SSH connection to a private sshd: the client
// cache dials through the pool and runs SFTP on the "sftp" subsystem.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "file_bytes.h"
#include "loopback_front.h"
#include "ssh/conns.h"
#include "tests/support/test_dirs.h"

namespace fs = std::filesystem;
using namespace loopback;

namespace {
class SftpOverSsh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (front) return;
    static TempDir* base = new TempDir;
    fs::create_directories(base->path() + "/sshd");
    fs::create_directories(base->path() + "/data");
    sshd = std::make_unique<Sshd>(base->path() + "/sshd");
    front = new Front(base->path() + "/data");
    host = front->addSshHost(*sshd);
  }
  void SetUp() override { root = fs::canonical(files.path()); }
  Response call(const std::string& action, const std::string& query,
                const std::string& method = "GET", const std::string& body = "",
                const std::string& headers = "") {
    return request(front->port, method, front->target(host, action, query), body, headers);
  }

  // Stopped at exit; the App and its HTTP server live as long as the process.
  static inline std::unique_ptr<Sshd> sshd;
  static inline Front* front = nullptr;
  static inline std::string host;
  TempDir files;
  fs::path root;
};
}  // namespace

TEST_F(SftpOverSsh, FilesTravelBothWays) {
  std::string data = randomBytes(5 * 1024 * 1024 + 3);
  std::string body =
      "--zz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"up.bin\"\r\n\r\n" + data +
      "\r\n--zz--\r\n";
  auto up = call("upload", "path=" + root.string(), "POST", body,
                 "Content-Type: multipart/form-data; boundary=zz\r\n");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, "{\"uploaded\":1}\n");
  auto down = call("download", "path=" + (root / "up.bin").string());
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.header("Content-Disposition"), "attachment; filename=\"up.bin\"");
  EXPECT_TRUE(down.body == data);

  auto list = call("list", "path=" + root.string());
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"name\":\"up.bin\""), std::string::npos);
}

TEST_F(SftpOverSsh, OtherRequestsFlowWhileADownloadStalls) {
  std::ofstream(root / "big.bin", std::ios::binary) << randomBytes(64 * 1024 * 1024);
  int s = dial(front->port);
  ASSERT_TRUE(
      sendAll(s, "GET " + front->target(host, "download", "path=" + (root / "big.bin").string()) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  char first[1024];
  ASSERT_GT(::recv(s, first, sizeof first, 0), 0);
  // The download's reader is stuck behind a full socket; the shared client and
  // its channel still answer.
  for (int i = 0; i < 5; ++i) {
    auto r = call("list", "path=" + root.string());
    EXPECT_EQ(r.status, 200);
  }
  ::close(s);
}

TEST_F(SftpOverSsh, ANewClientOnceTheConnectionIsDropped) {
  std::ofstream(root / "f") << "x";
  ASSERT_EQ(call("read", "path=" + (root / "f").string()).body, "x");
  front->app->conns->Drop(host);
  auto after = call("read", "path=" + (root / "f").string());
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "x");
}
