#pragma once
// One shell command in its own SSH session, with a time limit.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

class SshConn;

struct CmdResult {
  int code = -1;        // exit code; -1 when there is none
  std::string output;   // stdout and stderr merged in arrival order, trailing LFs removed
  int64_t elapsed = 0;  // milliseconds from the start until the output was taken
  std::string error;    // why no session could be opened, else empty
};

CmdResult runCmd(SshConn& conn, std::string_view command, std::chrono::milliseconds limit);
