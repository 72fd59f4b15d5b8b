// The SFTP client and the file operations against OpenSSH's sftp-server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "file_bytes.h"
#include "local_sftp_server.h"
#include "ssh/multipart.h"
#include "ssh/sftp_ops.h"
#include "store/json_codec.h"
#include "tests/support/test_dirs.h"

namespace fs = std::filesystem;

namespace {
ByteSource sourceOf(const std::string& s) {
  auto pos = std::make_shared<size_t>(0);
  return [&s, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, s.size() - *pos);
    std::memcpy(buf, s.data() + *pos, k);
    *pos += k;
    return k;
  };
}

class SftpOps : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path());
    auto started = startLocalSftp(root);
    ASSERT_TRUE(started) << started.error().message();
    c = *started;
  }
  std::string at(const std::string& rel) const { return (root / rel).string(); }

  TempDir dir;
  fs::path root;
  std::shared_ptr<SftpClient> c;
};
}  // namespace

TEST_F(SftpOps, ListingOrderKindsAndStartingFolder) {
  for (auto name : {"b.txt", "A", "a.txt"}) putFile(root / name, "12345");
  fs::create_directory(root / "Z");
  fs::create_directory(root / "empty");
  fs::create_directory_symlink(root / "Z", root / "toZ");
  fs::create_symlink(root / "nowhere", root / "dangling");
  ::chmod((root / "A").c_str(), 0640);

  auto l = listFolder(*c, "");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Path, root.string());
  std::vector<std::string> names;
  for (const auto& f : l->Files) names.push_back(f.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"empty", "toZ", "Z", "A", "a.txt", "b.txt", "dangling"}));
  const FileRow& link = l->Files[1];
  EXPECT_TRUE(link.Dir);
  EXPECT_EQ(link.Mode.substr(0, 1), "L");
  EXPECT_EQ(link.Path, at("toZ"));
  EXPECT_FALSE(l->Files[6].Dir);
  const FileRow& a = l->Files[3];
  EXPECT_EQ(a.Size, 5);
  EXPECT_EQ(a.Mode, "-rw-r-----");
  struct stat st;
  ::stat((root / "A").c_str(), &st);
  EXPECT_EQ(a.Mtime, int64_t(st.st_mtime) * 1000);

  auto empty = listFolder(*c, at("empty") + "//");
  ASSERT_TRUE(empty);
  EXPECT_EQ(codec::encode(codec::toJSON(*empty)),
            R"({"path":")" + at("empty") + R"(//","files":[]})");

  auto dev = listFolder(*c, "/dev");
  ASSERT_TRUE(dev);
  auto null = std::find_if(dev->Files.begin(), dev->Files.end(),
                           [](const FileRow& f) { return f.Name == "null"; });
  ASSERT_NE(null, dev->Files.end());
  EXPECT_EQ(null->Mode, "Dcrw-rw-rw-");
  EXPECT_EQ(null->Path, "/dev/null");

  auto missing = listFolder(*c, at("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + at("nope") + ": file does not exist");
}

TEST_F(SftpOps, ReadStopsAtTheLimit) {
  std::string big = randomBytes(3 * 1024 * 1024);
  putFile(root / "big", big);
  auto head = readHead(c, at("big"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), kReadLimit);
  EXPECT_TRUE(*head == big.substr(0, kReadLimit));

  putFile(root / "small", "hello");
  EXPECT_EQ(readHead(c, "small").value(), "hello");  // relative to the starting folder
  EXPECT_EQ(readHead(c, "/dev/null").value(), "");
  auto missing = readHead(c, at("gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + at("gone") + ": file does not exist");
}

TEST_F(SftpOps, WriteCreatesTruncatesAndReportsFailures) {
  const uint32_t flags = kSftpWrite | kSftpCreate | kSftpTruncate;
  putFile(root / "f", "old content that is longer");
  std::string fresh = "new";
  ASSERT_TRUE(writeFile(c, at("f"), sourceOf(fresh), flags));
  EXPECT_EQ(fileText(root / "f"), "new");
  std::string none;
  ASSERT_TRUE(writeFile(c, at("f"), sourceOf(none), flags));
  EXPECT_EQ(fileText(root / "f"), "");

  auto denied = writeFile(c, "/sys/kernel/notes", sourceOf(fresh), flags);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "open /sys/kernel/notes: permission denied");

  // A body that breaks off part way is an error, not a success.
  std::string part = randomBytes(100000);
  auto pos = std::make_shared<size_t>(0);
  ByteSource broken = [&](char* buf, size_t n) -> Result<size_t> {
    if (*pos >= part.size()) return failure("connection reset");
    size_t k = std::min(n, part.size() - *pos);
    std::memcpy(buf, part.data() + *pos, k);
    *pos += k;
    return k;
  };
  auto cut = writeFile(c, at("cut"), broken, flags);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "write " + at("cut") + ": connection reset");
}

TEST_F(SftpOps, LargeTransferBothWays) {
  std::string data = randomBytes(24 * 1024 * 1024 + 12345);
  ASSERT_TRUE(writeFile(c, at("large"), sourceOf(data), kSftpWrite | kSftpCreate | kSftpTruncate));
  ASSERT_TRUE(fileText(root / "large") == data);
  auto f = SftpFile::open(c, at("large"), kSftpRead);
  ASSERT_TRUE(f);
  std::string back;
  for (;;) {
    auto chunk = f->read();
    ASSERT_TRUE(chunk) << chunk.error().message();
    if (chunk->empty()) break;
    ASSERT_LE(chunk->size(), SftpClient::kChunk);
    back += *chunk;
  }
  EXPECT_TRUE(f->close());
  EXPECT_TRUE(back == data);
}

TEST_F(SftpOps, MakeDirsLikeMkdirP) {
  ASSERT_TRUE(makeDirs(*c, at("a/b/c")));
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  EXPECT_TRUE(makeDirs(*c, at("a/b")));  // existing
  EXPECT_TRUE(makeDirs(*c, "rel/x"));    // relative to the starting folder
  EXPECT_TRUE(fs::is_directory(root / "rel/x"));
  putFile(root / "file", "x");
  auto onFile = makeDirs(*c, at("file"));
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().message(), "mkdir " + at("file") + ": not a directory");
  EXPECT_FALSE(makeDirs(*c, at("file/sub")));
}

TEST_F(SftpOps, DeleteNeverFollowsLinks) {
  fs::create_directories(root / "keep/inner");
  putFile(root / "keep/inner/precious", "x");
  fs::create_directories(root / "tree/sub/deeper");
  putFile(root / "tree/f1", "1");
  putFile(root / "tree/sub/deeper/f2", "2");
  fs::create_directory_symlink(root / "keep", root / "tree/sub/linkToKeep");
  fs::create_symlink(root / "keep/inner/precious", root / "tree/fileLink");
  fs::create_directory_symlink(root / "keep", root / "topLink");

  ASSERT_TRUE(removeTree(*c, at("topLink")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "topLink")));
  ASSERT_TRUE(removeTree(*c, at("tree")));
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_EQ(fileText(root / "keep/inner/precious"), "x");

  putFile(root / "single", "x");
  EXPECT_TRUE(removeTree(*c, at("single")));
  EXPECT_FALSE(fs::exists(root / "single"));
  auto missing = removeTree(*c, at("single"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lstat " + at("single") + ": file does not exist");
}

TEST_F(SftpOps, RenameAndItsErrors) {
  putFile(root / "from", "data");
  ASSERT_TRUE(c->rename(at("from"), at("to")));
  EXPECT_EQ(fileText(root / "to"), "data");
  auto gone = c->rename(at("from"), at("again"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "rename " + at("from") + " " + at("again") + ": file does not exist");
}

TEST_F(SftpOps, UploadWritesEachFilePart) {
  fs::create_directory(root / "in");
  fs::create_directory(root / "in/taken");
  std::string big = randomBytes(300000);
  auto filePart = [](const std::string& disposition, const std::string& content) {
    return "--b0und\r\nContent-Disposition: form-data; name=\"f\"" + disposition +
           "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  };
  std::string body = filePart("", "a plain field") +
                     filePart("; filename=\"C:\\Users\\me\\report.txt\"", "windows") +
                     filePart("; filename=\"\"", "empty input") +
                     filePart("; filename*=UTF-8''d%C3%A9j%C3%A0.bin", big) +
                     filePart("; filename=\"taken\"", "collides with a folder") +
                     filePart("; filename=\"never.txt\"", "not reached") + "--b0und--\r\n";
  MultipartReader r("b0und", sourceOf(body));
  auto n = uploadParts(c, at("in"), r);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "open " + at("in/taken") + ": Failure");
  EXPECT_EQ(fileText(root / "in/report.txt"), "windows");
  EXPECT_TRUE(fileText(root / "in/déjà.bin") == big);
  EXPECT_FALSE(fs::exists(root / "in/never.txt"));

  std::string ok =
      filePart("; filename=\"one\"", "1") + filePart("; filename=\"dir/two\"", "2") + "--b0und--";
  MultipartReader r2("b0und", sourceOf(ok));
  auto n2 = uploadParts(c, at("in"), r2);
  ASSERT_TRUE(n2) << n2.error().message();
  EXPECT_EQ(*n2, 2);
  EXPECT_EQ(fileText(root / "in/two"), "2");
}

TEST_F(SftpOps, HostileUploadNamesStayInTheFolder) {
  fs::create_directory(root / "in");
  for (std::string name : {"..", "../", "a/..", "..\\\\", "C:\\\\..", "."}) {
    std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
                       "\"\r\n\r\nevil\r\n--b--\r\n";
    MultipartReader r("b", sourceOf(body));
    auto n = uploadParts(c, at("in"), r);
    EXPECT_FALSE(n) << name;
  }
  std::string body =
      "--b\r\nContent-Disposition: form-data; filename=\"../../escape.txt\"\r\n\r\nx\r\n--b--";
  MultipartReader r("b", sourceOf(body));
  ASSERT_EQ(uploadParts(c, at("in"), r).value(), 1);
  EXPECT_TRUE(fs::exists(root / "in/escape.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST_F(SftpOps, ManyThreadsShareOneClient) {
  for (int i = 0; i < 8; ++i) putFile(root / ("f" + std::to_string(i)), std::string(i * 1000, 'x'));
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        auto a = c->stat(at("f" + std::to_string(t)));
        if (!a || a->size != uint64_t(t * 1000)) ++wrong;
        auto head = readHead(c, at("f" + std::to_string(t)));
        if (!head || head->size() != size_t(t * 1000)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(SftpOps, AClosedClientFailsEveryRequest) {
  ASSERT_TRUE(c->realPath("."));
  c->close();
  EXPECT_TRUE(c->dead());
  auto r = c->realPath(".");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("sftp: "), std::string::npos);
}
