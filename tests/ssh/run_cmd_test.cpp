/*
 * Exercises runCmd, which runs one command over an open SSH connection and returns the exit code,
 * combined output, error text and elapsed milliseconds. RunCmdTest opens a pooled connection to
 * the shared sshd before each test. The signal, timeout-cleanup and refused-session cases use the
 * scripted async peer, whose commands such as "signal HUP" and "stall" are its own. Exit by signal
 * is expected as 128 plus the signal number, for example KILL (9) as 137.
 */
#include "ssh/run_cmd.h"

#include <thread>

#include "tests/ssh/fixture.h"

using namespace std::chrono_literals;

class RunCmdTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    // The pair returned by clientFor carries the connection first; only that part is kept.
    auto c = app().clientFor(keyHost().ID, "");
    ASSERT_TRUE(c) << c.error().message();
    conn = c->first;
  }
  std::shared_ptr<SshConn> conn;
};

TEST_F(RunCmdTest, OutputAndExitCodes) {
  // Trailing newlines are stripped but a carriage return before them is kept; stderr text is
  // merged with stdout in arrival order, with sleeps forcing the interleaving; TERM gives 143 and
  // SEGV 139, while USR1 is expected as plain 128; three million bytes pass through a remote pipe
  // and are counted there.
  struct Case {
    std::string command;
    int code;
    std::string output;
  } cases[] = {
      {"printf 'a\\nb\\n\\n'", 0, "a\nb"},
      {"printf 'x\\r\\n'", 0, "x\r"},
      {"echo only-err >&2; exit 3", 3, "only-err"},
      {"echo out; sleep 0.2; echo err >&2; sleep 0.2; echo out2", 0, "out\nerr\nout2"},
      {"kill -TERM $$", 128 + 15, ""},
      {"kill -SEGV $$", 128 + 11, ""},
      {"kill -USR1 $$", 128, ""},
      {"head -c 3000000 /dev/zero | tr '\\0' x | wc -c", 0, "3000000"},
  };
  for (const auto& c : cases) {
    CmdResult r = runCmd(*conn, c.command, 20s);
    EXPECT_EQ(r.code, c.code) << c.command;
    EXPECT_EQ(r.output, c.output) << c.command;
    EXPECT_EQ(r.error, "");
    EXPECT_GE(r.elapsed, 0);
  }
}

TEST_F(RunCmdTest, LargeOutputArrivesWhole) {
  // Five million bytes must arrive with no loss: the size is checked, and then every byte.
  CmdResult r = runCmd(*conn, "head -c 5000000 /dev/zero | tr '\\0' y", 30s);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output.size(), 5000000u);
  EXPECT_EQ(r.output.find_first_not_of('y'), std::string::npos);
}

TEST_F(RunCmdTest, TimeLimitKillsKeepsOutputAndFreesTheConnection) {
  // A 1.5 s limit against a long sleep: the result is code -1 with the output printed so far and
  // no error text, and the connection must still run the next command.
  CmdResult r = runCmd(*conn, "echo started; sleep 417", 1500ms);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.output, "started");
  EXPECT_EQ(r.error, "");
  EXPECT_GE(r.elapsed, 1500);
  // The upper bound shows that runCmd returned at the limit instead of waiting for the sleep to
  // end.
  EXPECT_LT(r.elapsed, 10000);
  EXPECT_EQ(runCmd(*conn, "echo still usable", 10s).output, "still usable");
}

TEST(RunCmdSignals, ExitSignalsFromTheServerMapToCodes) {
  AsyncSshServer server({.password = "pw"});
  ASSERT_TRUE(server.ok());
  TestApp web;
  Host h = asyncHost(web.app(), server);
  auto c = web.app().clientFor(h.ID, "");
  ASSERT_TRUE(c) << c.error().message();
  struct Case {
    std::string command;
    int code;
  } cases[] = {{"signal HUP", 129},
               {"signal KILL", 137},
               {"signal PIPE", 141},
               {"signal WINCH", 128},
               {"exit 42", 42}};
  // Signal numbers: HUP 1 gives 129, KILL 9 gives 137 and PIPE 13 gives 141, while WINCH is
  // expected as 128.
  for (const auto& cs : cases) EXPECT_EQ(runCmd(*c->first, cs.command, 10s).code, cs.code);

  // A command past its limit gets the KILL signal and its channel is closed.
  CmdResult r = runCmd(*c->first, "stall", 1s);
  EXPECT_EQ(r.code, -1);
  // The peer's "stall" prints "stalling" and then never ends, so the limit fires and the output so
  // far is kept.
  EXPECT_EQ(r.output, "stalling");
  std::vector<std::string> ends;
  // Polls the peer's log up to 100 times, 20 ms apart (about 2 s), until both the signal and the
  // close are seen, then checks their order.
  for (int i = 0; i < 100 && ends.size() < 2; i++) {
    ends.clear();
    for (auto& l : server.log())
      if (l == "signal KILL" || l == "closed") ends.push_back(l);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"signal KILL", "closed"}));
}

TEST(RunCmdSessions, RefusedSessionGivesTheErrorText) {
  AsyncSshServer server({.password = "pw", .refuseSessions = true});
  ASSERT_TRUE(server.ok());
  TestApp web;
  Host h = asyncHost(web.app(), server);
  auto c = web.app().clientFor(h.ID, "");
  ASSERT_TRUE(c);
  CmdResult r = runCmd(*c->first, "true", 10s);
  EXPECT_EQ(r.code, -1);
  // The session is refused before any command starts, so elapsed stays 0 and the peer's refusal
  // text is in error.
  EXPECT_EQ(r.elapsed, 0);
  EXPECT_NE(r.error.find("sessions are refused here"), std::string::npos) << r.error;
}
