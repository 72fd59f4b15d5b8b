/*
 * Covers the browser terminal bridge. Pure helpers parse the starting size from query text, tell
 * resize messages from typed input, normalise a startup command and format a red error line.
 * End-to-end sessions over /ws/term against the shared sshd check echo, resize, the startup
 * command, closing on shell exit, refusals before the upgrade, that closing one socket ends only
 * its own shell, and that a client which stops reading does not make the app buffer the output.
 * TermTest builds the socket path with the host ID, size and app token.
 */
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ssh/run_cmd.h"
#include "ssh/term_messages.h"
#include "tests/ssh/fixture.h"

using namespace std::chrono_literals;

// Any cols value that is not a whole positive number, such as empty, "abc", "0", "-5", "9 0" or
// "1.5", gives 120x32 whatever rows says. With valid cols, bad rows become 0. Surrounding
// whitespace and a leading plus are accepted.
TEST(TermMessages, InitialSizeReadsColsFirst) {
  struct Case {
    std::string cols, rows;
    int wantCols, wantRows;
  } cases[] = {{"", "40", 120, 32},    {"abc", "40", 120, 32}, {"0", "50", 120, 32},
               {"-5", "50", 120, 32},  {"90", "30", 90, 30},   {" 90 ", "\t30 ", 90, 30},
               {"100", "", 100, 0},    {"100", "x", 100, 0},   {"9 0", "30", 120, 32},
               {"1.5", "30", 120, 32}, {"+80", "24", 80, 24}};
  for (const auto& c : cases) {
    TermSize s = initialSize(c.cols, c.rows);
    EXPECT_EQ(s.cols, c.wantCols) << c.cols;
    EXPECT_EQ(s.rows, c.wantRows) << c.cols << "/" << c.rows;
  }
}

// The text must begin with "{" (one leading space already fails) and have type exactly "resize",
// with integer cols and rows. A missing rows reads as 0, negative values pass through and extra
// members are ignored.
TEST(TermMessages, OnlyWellFormedResizeObjectsResize) {
  struct Case {
    std::string text;
    bool resize;
    int cols, rows;
  } cases[] = {
      {R"({"type":"resize","cols":100,"rows":40})", true, 100, 40},
      {R"({"type":"resize","cols":100})", true, 100, 0},
      {R"({"type":"resize","cols":-3,"rows":7,"extra":[1]})", true, -3, 7},
      {R"({"type":"Resize","cols":100,"rows":40})", false, 0, 0},
      {R"({"type":"resize","cols":"100","rows":40})", false, 0, 0},
      {R"({"type":"resize","cols":1.5,"rows":40})", false, 0, 0},
      {R"({"type":7,"cols":1,"rows":1})", false, 0, 0},
      {R"( {"type":"resize","cols":1,"rows":1})", false, 0, 0},
      {"{", false, 0, 0},
      {"", false, 0, 0},
      {"ls\r", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = resizeRequest(c.text);
    ASSERT_EQ(r.has_value(), c.resize) << c.text;
    if (r) {
      EXPECT_EQ(r->cols, c.cols) << c.text;
      EXPECT_EQ(r->rows, c.rows) << c.text;
    }
  }
}

TEST(TermMessages, StartupCommandAndErrorLine) {
  // Trailing CR and LF are trimmed and one "\r" is appended, while inner newlines are left as
  // typed.
  EXPECT_EQ(typedCommand("cd /srv\r\n"), "cd /srv\r");
  EXPECT_EQ(typedCommand("top\n\n\r"), "top\r");
  EXPECT_EQ(typedCommand("a\nb"), "a\nb\r");
  // The message is wrapped in the red colour escape and a reset, with CRLF on both sides.
  EXPECT_EQ(errorLine("boom"), "\r\n\x1b[31mboom\x1b[0m\r\n");
}

class TermTest : public SshTest {
 protected:
  std::string target(const Host& h, const std::string& size = "&cols=90&rows=30") {
    // The t token is the app's; a path without it is refused with 403 in the refusal cases below.
    return "/ws/term?host=" + h.ID + size + "&t=" + web.app().token;
  }
};

TEST_F(TermTest, EchoResizeStartupCommandAndExit) {
  Host h = keyHost();
  // The stored startup command ends in CRLF, which the bridge normalises before typing it into the
  // shell.
  h.StartupCommand = "echo started-$((6*7))\r\n";
  (void)app().store->Update([&](LocalFile& f) { upsert(f.Vault.Hosts, h); });
  WsClient ws;
  // 101 means the upgrade was accepted, so this loopback origin is allowed while the localhost and
  // https origins in the refusal cases are not.
  ASSERT_EQ(ws.open(web.address(), target(h), "http://127.0.0.1:5555"), 101);
  EXPECT_NE(ws.readUntil("started-42").find("started-42"), std::string::npos);

  ASSERT_TRUE(ws.sendText("stty size\r"));
  // stty prints rows then columns, so cols=90&rows=30 shows as "30 90".
  EXPECT_NE(ws.readUntil("30 90").find("30 90"), std::string::npos);
  ASSERT_TRUE(ws.sendText(R"({"type":"resize","cols":100,"rows":40})"));
  // A binary frame reaches the shell too, and it runs after the resize has taken effect, so the
  // size reads "40 100".
  ASSERT_TRUE(ws.sendBinary("stty size\r"));
  EXPECT_NE(ws.readUntil("40 100").find("40 100"), std::string::npos);
  // Not a resize: the brace reaches the shell (and is echoed by the terminal).
  ASSERT_TRUE(ws.sendText("echo '{' done-$((1+1))\r"));
  EXPECT_NE(ws.readUntil("{ done-2").find("{ done-2"), std::string::npos);

  ASSERT_TRUE(ws.sendText("exit\r"));
  bool closed = false;
  // Reads until the socket closes after the shell exits, with no text to wait for.
  ws.readUntil("", &closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(ws.read().has_value());
  // The pooled connection outlives the bridge.
  auto c = app().clientFor(h.ID, "");
  ASSERT_TRUE(c);
  // The pooled connection stays open after the bridge ends.
  EXPECT_FALSE(c->first->closed());
}

TEST_F(TermTest, DefaultSizeWhenColsIsMissing) {
  Host h = keyHost();
  WsClient ws;
  // Cols is absent, so rows=50 is ignored and the default 120x32 shows as "32 120".
  ASSERT_EQ(ws.open(web.address(), target(h, "&rows=50")), 101);
  ASSERT_TRUE(ws.sendText("stty size\r"));
  EXPECT_NE(ws.readUntil("32 120").find("32 120"), std::string::npos);
}

// The wrong origins give 403 with no body; a missing token gives 403 with a JSON body; an unknown
// host gives 502; a host whose key is not trusted gives 409.
TEST_F(TermTest, RefusalsComeBeforeTheUpgrade) {
  Host h = keyHost();
  Host untrusted = keyHost("localhost", 0, false);
  struct Case {
    std::string target, origin;
    int status;
    std::string body;
  } cases[] = {
      {target(h), "http://localhost:8080", 403, ""},
      {target(h), "https://127.0.0.1:1", 403, ""},
      {"/ws/term?host=" + h.ID, "", 403, "{\"error\":\"forbidden\"}\n"},
      {"/ws/term?host=nope&t=" + web.app().token, "", 502, "{\"error\":\"host not found\"}\n"},
      {target(untrusted), "", 409, ""},
  };
  for (const auto& c : cases) {
    WsClient ws;
    EXPECT_EQ(ws.open(web.address(), c.target, c.origin), c.status) << c.target << " " << c.origin;
    if (!c.body.empty()) EXPECT_EQ(ws.refusal(), c.body);
  }
}

TEST_F(TermTest, ClosingTheTabEndsOnlyItsShell) {
  Host h = keyHost();
  auto c = app().clientFor(h.ID, "");
  ASSERT_TRUE(c);
  // A unique file name keeps concurrent runs from reading each other's shell PID.
  std::string marker = "/tmp/nimbrel-term-" + newID();
  {
    WsClient ws;
    ASSERT_EQ(ws.open(web.address(), target(h)), 101);
    ASSERT_TRUE(ws.sendText("echo $$ > " + marker + "; echo ready\r"));
    EXPECT_NE(ws.readUntil("ready\r\n").find("ready\r\n"), std::string::npos);
    ws.close();
  }
  std::string pid = runCmd(*c->first, "cat " + marker, 10s).output;
  ASSERT_FALSE(pid.empty());
  std::string alive;
  // Polls up to 50 times, 100 ms apart (about 5 s); kill -0 only tests whether the process still
  // exists.
  for (int i = 0; i < 50; i++) {
    alive =
        runCmd(*c->first, "kill -0 " + pid + " 2>/dev/null && echo alive || echo gone", 10s).output;
    if (alive == "gone") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(alive, "gone");
  unlink(marker.c_str());
  // Ending one shell must leave the shared SSH connection open.
  EXPECT_FALSE(c->first->closed());
}

namespace {

// Returns this process's resident memory in kB from the VmRSS line, or 0 if the line is missing;
// stoul skips the padding after the 6-character prefix and stops at " kB".
size_t residentKb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

}  // namespace

TEST_F(TermTest, SlowReaderHoldsTheServerBack) {
  Host h = keyHost();
  WsClient ws;
  ASSERT_EQ(ws.open(web.address(), target(h)), 101);
  // stty -echo keeps the typed command, which holds the text "END-$((40+2))", from being echoed;
  // only the computed "END-42" line can match.
  ASSERT_TRUE(ws.sendText(
      "stty -echo; head -c 100000000 /dev/zero | tr '\\0' a; echo; echo END-$((40+2))\r"));
  std::this_thread::sleep_for(2s);
  size_t before = residentKb();
  std::this_thread::sleep_for(3s);
  size_t after = residentKb();
  // Nothing is read for five seconds: what is held in between stays small.
  EXPECT_LT(after, before + 64 * 1024) << before << " -> " << after;
  size_t got = 0;
  bool seenEnd = false;
  while (auto m = ws.read()) {
    got += m->data.size();
    if (m->data.find("END-42") != std::string::npos) {
      seenEnd = true;
      break;
    }
  }
  EXPECT_TRUE(seenEnd);
  // The count can pass 100,000,000 because the newline and END line add to the stream of letters.
  EXPECT_GE(got, 100000000u);
}

TEST(TermSessions, RefusedSessionShowsTheRedLine) {
  AsyncSshServer server({.password = "pw", .refuseSessions = true});
  ASSERT_TRUE(server.ok());
  TestApp web;
  Host h = asyncHost(web.app(), server);
  WsClient ws;
  // The session is refused only after the upgrade, so 101 is expected and the error arrives as a
  // message.
  ASSERT_EQ(ws.open(web.address(), "/ws/term?host=" + h.ID + "&t=" + web.app().token), 101);
  auto m = ws.read();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->binary);
  EXPECT_TRUE(m->data.starts_with("\r\n\x1b[31m")) << m->data;
  EXPECT_NE(m->data.find("sessions are refused here"), std::string::npos);
  EXPECT_TRUE(m->data.ends_with("\x1b[0m\r\n"));
  // After the one red line the socket closes with no further message.
  EXPECT_FALSE(ws.read().has_value());
}
