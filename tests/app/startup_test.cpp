// The real program, started as a user would start it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "platform/file_io.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/test_dirs.h"

using namespace std::chrono_literals;

namespace {

const std::regex kLogLine(
    R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Nimbrel is running at (http://(127\.0\.0\.1:\d+)/\?t=([0-9a-f]{48}))$)");

TEST(Startup, WithoutDisplayPrintsTheAddressAndServesIt) {
  std::set<std::string> tokens;
  TempDir home;
  for (int run = 0; run < 2; ++run) {
    Child p({NIMBREL_BIN},
            {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_CONFIG_HOME", home.path()}});
    auto line = p.waitForLine("Nimbrel is running at", 20s);
    ASSERT_TRUE(line) << p.output();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, kLogLine)) << *line;
    tokens.insert(m[3]);
    HttpReply r = httpCall(m[2], "GET", "/api/state", "", {{"X-Token", m[3]}});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("version":"1.0.0")"), std::string::npos);
    EXPECT_EQ(httpCall(m[2], "GET", "/api/state").status, 403);
    EXPECT_FALSE(p.wait(200ms)) << "the program must keep running without a window";
  }
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/Nimbrel/data.bin"));
}

TEST(Startup, UnreadableDataEndsWithTheMessageAndLeavesTheFile) {
  TempDir home;
  std::string dir = home.path() + "/Nimbrel";
  std::filesystem::create_directories(dir);
  for (std::string junk :
       {std::string("NBP1 not really sealed data at all"), std::string("{}"), std::string()}) {
    { std::ofstream(dir + "/data.bin", std::ios::binary) << junk; }
    Child p({NIMBREL_BIN},
            {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_CONFIG_HOME", home.path()}});
    auto status = p.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    p.drain(2s);
    EXPECT_NE(p.output().find("Cannot open Nimbrel data: "), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("running at"), std::string::npos) << p.output();
    EXPECT_EQ(readFile(dir + "/data.bin").value_or("?"), junk);
  }
}

// The TCP port the process listens on, found through its socket descriptors.
int listeningPort(pid_t pid) {
  std::set<std::string> inodes;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* e = readdir(d)) {
      char buf[128];
      ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
      if (n > 0 && std::string(buf, size_t(n)).starts_with("socket:["))
        inodes.insert(std::string(buf + 8, size_t(n) - 9));
    }
    closedir(d);
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "0A" && inodes.count(inode))
      return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
  }
  return -1;
}

int establishedTo(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  int count = 0;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state;
    in >> sl >> local >> remote >> state;
    if (state == "01" && std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port) ++count;
  }
  return count;
}

TEST(Startup, NativeWindowShowsThePageAndClosingEndsTheProgram) {
  TempDir home;
  std::string display = ":" + std::to_string(90 + getpid() % 100);
  Child xvfb({"Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = runShell("DISPLAY=" + display + " xdpyinfo >/dev/null 2>&1").first == 0;
    if (!up) usleep(100000);
  }
  ASSERT_TRUE(up) << "Xvfb did not start";

  Child p({NIMBREL_BIN}, {{"DISPLAY", display}, {"XDG_CONFIG_HOME", home.path()}});
  auto found =
      runShell("DISPLAY=" + display +
               " timeout 60 xdotool search --sync --onlyvisible --name '^Nimbrel$' | head -n1");
  ASSERT_EQ(found.first, 0);
  std::string window = found.second.substr(0, found.second.find('\n'));
  ASSERT_FALSE(window.empty());
  auto geometry = runShell("DISPLAY=" + display + " xdotool getwindowgeometry " + window);
  EXPECT_NE(geometry.second.find("Geometry: 1320x860"), std::string::npos) << geometry.second;

  // The page is loaded when the web view's own connection reaches our listener.
  int port = listeningPort(p.pid());
  ASSERT_GT(port, 0);
  bool loaded = false;
  for (int i = 0; i < 300 && !loaded; ++i) {
    loaded = establishedTo(port) > 0;
    if (!loaded) usleep(100000);
  }
  EXPECT_TRUE(loaded) << "no connection from the web view";

  auto closed = runShell(std::string("DISPLAY=") + display + " " + NIMBREL_WM_CLOSE + " " + window);
  ASSERT_EQ(closed.first, 0) << closed.second;
  auto status = p.wait(20s);
  ASSERT_TRUE(status) << "closing the window did not end the program";
  EXPECT_EQ(*status, 0);
  xvfb.kill(15);
}

}  // namespace
