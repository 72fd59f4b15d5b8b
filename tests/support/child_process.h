#pragma once
// A helper program started by a test and ended with it.
#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
 public:
  // Starts argv[0] with its output appended to logFile ("" keeps the test's own).
  ChildProcess(const std::vector<std::string>& argv, const std::string& logFile = "");
  ~ChildProcess();  // SIGTERM, then SIGKILL, and waits
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end; its exit status, or -1 when it could not run.
int runToEnd(const std::vector<std::string>& argv, std::string* output = nullptr);
// A port on 127.0.0.1 that nothing listens on right now.
int freePort();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitListening(int port, int timeoutMs = 10000);
// Reads a whole file ("" when missing).
std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text, int mode = 0600);
