#include "ssh/ssh_conn.h"

#include "tests/ssh/fixture.h"

using namespace std::chrono_literals;

class ChannelTest : public PooledTest {
 protected:
  std::string readAll(SshChannel& ch) {
    std::string all;
    char buf[65536];
    while (auto n = ch.read(buf, sizeof buf, SshClock::now() + 30s)) {
      if (*n == 0) break;
      all.append(buf, *n);
    }
    return all;
  }
};

TEST_F(ChannelTest, SubsystemSpeaksBytesBothWays) {
  auto ch = conn->openSession();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->subsystem("sftp"));
  // SSH_FXP_INIT, version 3: the server answers SSH_FXP_VERSION.
  ASSERT_TRUE((*ch)->write(std::string("\0\0\0\5\1\0\0\0\3", 9)));
  std::string got;
  char buf[256];
  while (got.size() < 9) {
    auto n = (*ch)->read(buf, sizeof buf, SshClock::now() + 10s);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got[4], '\2');
  EXPECT_EQ(got.substr(5, 4), std::string("\0\0\0\3", 4));
  (*ch)->close();
  char one;
  auto after = (*ch)->read(&one, 1);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u);
  EXPECT_FALSE((*ch)->write("x"));
}

TEST_F(ChannelTest, LargeInputIsQueuedAndArrivesWhole) {
  auto ch = conn->openSession();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->exec("sha256sum"));
  std::string data;
  for (int i = 0; data.size() < 8 * 1024 * 1024; i++) data += std::to_string(i) + "\n";
  for (size_t off = 0; off < data.size(); off += 100000)
    ASSERT_TRUE((*ch)->write(std::string_view(data).substr(off, 100000)));
  ASSERT_TRUE((*ch)->sendEof());
  std::string sum = readAll(**ch);
  EXPECT_TRUE((*ch)->waitClosed(SshClock::now() + 10s));
  EXPECT_EQ((*ch)->exit().status, 0);
  std::string file = "/tmp/nimbrel-channel-" + newID();
  writeText(file, data);
  std::string expected;
  runArgs({"/usr/bin/sha256sum", file}, &expected);
  std::remove(file.c_str());
  EXPECT_EQ(sum.substr(0, 64), expected.substr(0, 64));
}

TEST_F(ChannelTest, ReadableCallbackAndReadDeadline) {
  auto ch = conn->openSession();
  ASSERT_TRUE(ch);
  std::atomic<int> calls = 0;
  (*ch)->onReadable([&] { calls++; });
  ASSERT_TRUE((*ch)->exec("sleep 1; echo late"));
  char buf[64];
  auto early = (*ch)->read(buf, sizeof buf, SshClock::now() + 100ms);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().message().find("i/o timeout"), std::string::npos);
  EXPECT_EQ(readAll(**ch), "late\n");
  EXPECT_GT(calls.load(), 0);
}
