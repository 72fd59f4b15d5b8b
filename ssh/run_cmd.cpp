/*
 * Runs one command on a fresh session channel with stderr merged into stdout. It reads until end
 * of stream or the deadline, then waits for the channel to close. The exit report is turned into a
 * shell-style code, and on timeout the command is sent KILL instead.
 */
#include "ssh/run_cmd.h"

#include <map>

#include "ssh/ssh_conn.h"

namespace {

int exitCode(const ChannelExit& e) {
  if (!e.signal.empty()) {
    static const std::map<std::string, int> numbers = {
        {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},  {"HUP", 1},   {"ILL", 4},  {"INT", 2},
        {"KILL", 9}, {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15}};
    auto it = numbers.find(e.signal);
    // Follows the shell convention of 128 plus the signal number. TERM gives 143, and a signal not
    // in the table gives 128.
    return 128 + (it == numbers.end() ? 0 : it->second);
  }
  return e.hasStatus ? e.status : -1;
}

}  // namespace

CmdResult runCmd(SshConn& conn, std::string_view command, std::chrono::milliseconds limit) {
  auto start = SshClock::now();
  auto deadline = start + limit;
  CmdResult r;
  auto ch = conn.openSession({.mergeStderr = true});
  if (!ch) {
    r.error = ch.error().message();
    return r;
  }
  bool timedOut = false;
  if ((*ch)->exec(command)) {
    char buf[32768];
    for (;;) {
      auto n = (*ch)->read(buf, sizeof buf, deadline);
      if (!n) {
        // A failed read counts as a timeout only once the deadline has passed. Any other read
        // error just stops reading and falls through to waitClosed with the same deadline.
        timedOut = SshClock::now() >= deadline;
        break;
      }
      if (*n == 0) break;
      r.output.append(buf, *n);
    }
    if (!timedOut) timedOut = !(*ch)->waitClosed(deadline);
    if (timedOut) {
      // OpenSSH ignores signals for root logins: closing the channel ends the command.
      (void)(*ch)->signal("KILL");
    } else {
      r.code = exitCode((*ch)->exit());
    }
  }
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  r.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(SshClock::now() - start).count();
  (*ch)->close();
  return r;
}
