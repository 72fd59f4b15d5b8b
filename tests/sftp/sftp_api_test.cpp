// The "/api/sftp/" endpoints through a loopback HTTP server in front of the App.
// Each test's server has a client in the App's cache that speaks to a local
// sftp-server, so the answers are checked without an SSH layer in between.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "file_bytes.h"
#include "local_sftp_server.h"
#include "store/json_codec.h"
#include "tests/support/loopback.h"
#include "tests/support/test_dirs.h"

namespace fs = std::filesystem;

namespace {
class SftpApi : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(files.path());
    auto c = startLocalSftp(root);
    ASSERT_TRUE(c) << c.error().message();
    std::lock_guard lock(t.app().sftpMu);
    t.app().sftps[host] = *c;
  }

  HttpReply call(const std::string& action, const std::string& query,
                 const std::string& method = "GET", const std::string& body = "",
                 Headers headers = {}) {
    headers.emplace_back("X-Token", t.app().token);
    return httpCall(t.address(), method, "/api/sftp/" + action + "?host=" + host + "&" + query,
                    body, headers);
  }
  std::string q(const fs::path& p) const { return "path=" + p.string(); }

  TestApp t;
  TempDir files;
  fs::path root;
  std::string host = newID();
};
}  // namespace

TEST_F(SftpApi, ListAnswersTheListingObject) {
  putFile(root / "b.txt", "bb");
  putFile(root / "A", "");
  fs::create_directory(root / "Z");
  auto r = call("list", q(root));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto v = codec::parseFirst(r.body).value().as_object();
  EXPECT_EQ(v["path"].as_string(), root.string());
  auto& files = v["files"].as_array();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].as_object()["name"].as_string(), "Z");
  EXPECT_EQ(files[0].as_object()["dir"].as_bool(), true);
  EXPECT_EQ(files[2].as_object()["path"].as_string(), (root / "b.txt").string());
  EXPECT_EQ(files[2].as_object()["size"].as_int64(), 2);

  auto home = call("list", "path=");
  ASSERT_EQ(home.status, 200);
  EXPECT_EQ(codec::parseFirst(home.body).value().as_object()["path"].as_string(), root.string());

  auto missing = call("list", q(root / "none"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body,
            "{\"error\":\"open " + (root / "none").string() + ": file does not exist\"}\n");
}

TEST_F(SftpApi, WriteThenReadWithSniffedType) {
  auto w = call("write", q(root / "note.txt"), "POST", "hello\nworld");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  auto r = call("read", q(root / "note.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello\nworld");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");

  std::string big = randomBytes(3 * 1024 * 1024);
  putFile(root / "big.bin", big);
  auto b = call("read", q(root / "big.bin"));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.header("content-type"), "application/octet-stream");
  EXPECT_TRUE(b.body == big.substr(0, 2 * 1024 * 1024));

  ASSERT_EQ(call("write", q(root / "note.txt"), "POST").status, 200);
  EXPECT_EQ(fs::file_size(root / "note.txt"), 0u);
  auto denied = call("write", "path=/sys/kernel/notes", "POST", "x");
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(denied.body, "{\"error\":\"open /sys/kernel/notes: permission denied\"}\n");
}

TEST_F(SftpApi, DownloadIsAQuotedAttachment) {
  std::string data = randomBytes(1234567);
  fs::path name = root / "we\"ird\\name.bin";
  putFile(name, data);
  auto r = call("download", "path=" + root.string() + "/we%22ird%5Cname.bin");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"we\\\"ird\\\\name.bin\"");
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("content-length"), "1234567");
  EXPECT_TRUE(r.body == data);
  EXPECT_EQ(call("download", q(root / "absent")).status, 400);
}

TEST_F(SftpApi, UploadStopsAtTheFirstFileThatCannotBeMade) {
  fs::create_directory(root / "sub");
  std::string body =
      "--bb\r\nContent-Disposition: form-data; name=\"f\"; "
      "filename=\"C:\\\\tmp\\\\first.txt\"\r\n\r\n1\r\n"
      "--bb\r\nContent-Disposition: form-data; name=\"f\"; filename=\"sub\"\r\n\r\n2\r\n--bb--\r\n";
  auto r =
      call("upload", q(root), "POST", body, {{"Content-Type", "multipart/form-data; boundary=bb"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"open " + (root / "sub").string() + ": Failure\"}\n");
  EXPECT_TRUE(fs::exists(root / "first.txt"));

  std::string two =
      "--bb\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x1\"\r\n\r\n1\r\n"
      "--bb\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x2\"\r\n\r\n22\r\n--bb--\r\n";
  auto ok =
      call("upload", q(root), "POST", two, {{"Content-Type", "multipart/form-data; boundary=bb"}});
  EXPECT_EQ(ok.body, "{\"uploaded\":2}\n");
  EXPECT_EQ(fs::file_size(root / "x2"), 2u);

  auto plain = call("upload", q(root), "POST", "x", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "{\"error\":\"request Content-Type isn't multipart/form-data\"}\n");
}

TEST_F(SftpApi, MkdirRenameDelete) {
  EXPECT_EQ(call("mkdir", q(root / "a/b")).body, "{\"ok\":true}\n");
  EXPECT_TRUE(fs::is_directory(root / "a/b"));
  EXPECT_EQ(call("rename", q(root / "a") + "&to=" + (root / "c").string()).body, "{\"ok\":true}\n");
  EXPECT_TRUE(fs::is_directory(root / "c/b"));
  EXPECT_EQ(call("delete", q(root / "c")).body, "{\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(root / "c"));
  auto again = call("delete", q(root / "c"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body,
            "{\"error\":\"lstat " + (root / "c").string() + ": file does not exist\"}\n");
}

TEST_F(SftpApi, UnknownActionsAndServers) {
  auto copy = call("copy", q(root));
  EXPECT_EQ(copy.status, 404);
  EXPECT_EQ(copy.body, "{\"error\":\"unknown\"}\n");
  // The client is got first: an unknown action on an unknown server is a connection error.
  auto nobody = t.call("GET", "/api/sftp/copy?host=nope");
  EXPECT_EQ(nobody.status, 502);
  EXPECT_EQ(nobody.body, "{\"error\":\"host not found\"}\n");
  auto noToken = httpCall(t.address(), "GET", "/api/sftp/list?host=" + host);
  EXPECT_EQ(noToken.status, 403);
}

TEST_F(SftpApi, ADeadCachedClientIsReplaced) {
  {
    std::lock_guard lock(t.app().sftpMu);
    t.app().sftps[host]->close();
  }
  // The probe finds it dead; the server record is gone too, so a new one cannot be made.
  auto r = call("list", q(root));
  EXPECT_EQ(r.status, 502);
  std::lock_guard lock(t.app().sftpMu);
  EXPECT_EQ(t.app().sftps.count(host), 0u);
}
