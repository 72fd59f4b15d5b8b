// The file endpoints over a real SSH connection to a private sshd: the client
// cache dials through the pool and runs SFTP on the "sftp" subsystem.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "file_bytes.h"
#include "ssh/conns.h"
#include "tests/support/loopback.h"
#include "tests/support/ssh_app.h"
#include "tests/support/ssh_peers.h"

namespace fs = std::filesystem;

namespace {
class SftpOverSsh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (sshd) return;
    sshd = std::make_unique<Sshd>();
    key = makeKeyPair();
    sshd->authorize(key.publicLine);
  }
  void SetUp() override {
    ASSERT_TRUE(sshd->ok());
    root = fs::canonical(files.path());
    std::string keyId = addKey(t.app(), key.privateKey, key.publicLine);
    host = addHost(t.app(), "127.0.0.1", sshd->port(), "root", "", keyId).ID;
    trustKey(t.app(), "127.0.0.1:" + std::to_string(sshd->port()), sshd->fingerprint());
  }
  std::string target(const std::string& action, const fs::path& path) const {
    return "/api/sftp/" + action + "?host=" + host + "&path=" + path.string();
  }
  HttpReply call(const std::string& action, const fs::path& path, const std::string& method = "GET",
                 const std::string& body = "", Headers headers = {}) {
    headers.emplace_back("X-Token", t.app().token);
    return httpCall(t.address(), method, target(action, path), body, headers);
  }

  static inline std::unique_ptr<Sshd> sshd;
  static inline KeyPair key;
  TestApp t;
  TempDir files;
  fs::path root;
  std::string host;
};
}  // namespace

TEST_F(SftpOverSsh, FilesTravelBothWays) {
  std::string data = randomBytes(5 * 1024 * 1024 + 3);
  std::string body =
      "--zz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"up.bin\"\r\n\r\n" + data +
      "\r\n--zz--\r\n";
  auto up =
      call("upload", root, "POST", body, {{"Content-Type", "multipart/form-data; boundary=zz"}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, "{\"uploaded\":1}\n");
  auto down = call("download", root / "up.bin");
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.header("content-disposition"), "attachment; filename=\"up.bin\"");
  EXPECT_TRUE(down.body == data);

  auto list = call("list", root);
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"name\":\"up.bin\""), std::string::npos);
}

TEST_F(SftpOverSsh, OtherRequestsFlowWhileADownloadStalls) {
  putFile(root / "big.bin", randomBytes(64 * 1024 * 1024));
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(std::stoi(t.address().substr(t.address().rfind(':') + 1))));
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET " + target("download", root / "big.bin") + "&t=" + t.app().token +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(s, req.data(), req.size(), 0), ssize_t(req.size()));
  char first[1024];
  ASSERT_GT(::recv(s, first, sizeof first, 0), 0);
  // The download is stuck behind a full socket; the shared client and its
  // channel still answer.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("list", root).status, 200);
  ::close(s);
}

TEST_F(SftpOverSsh, ANewClientOnceTheConnectionIsDropped) {
  putFile(root / "f", "x");
  ASSERT_EQ(call("read", root / "f").body, "x");
  t.app().conns->Drop(host);
  auto after = call("read", root / "f");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "x");
}
