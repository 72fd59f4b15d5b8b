#pragma once
// Child processes for tests: the real program, servers and command-line peers.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

class Child {
 public:
  // Starts argv with the environment changed by env (an empty value removes the
  // variable); standard error (and output, when captured) is read through a pipe.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        bool captureStdout = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Reads the child's output until a line contains needle; the line, or none
  // when the output ended or the time ran out.
  std::optional<std::string> waitForLine(const std::string& needle,
                                         std::chrono::milliseconds limit);
  // Waits for the exit; the exit status (128+signal for a signal), or none on timeout.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void kill(int sig = 9);
  // Everything read from the child so far.
  const std::string& output() const { return out_; }
  // Reads what is left until the pipe closes or the time runs out.
  void drain(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
  size_t scanned_ = 0;
  std::optional<int> status_;
};

// Runs a shell command to the end; its exit status and standard output.
std::pair<int, std::string> runShell(const std::string& command);
