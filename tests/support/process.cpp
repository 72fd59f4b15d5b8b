/*
 * Runs child processes for tests with standard error, and optionally output, on one pipe that the
 * parent reads into out_. waitForLine scans from scanned_, so each call finds only lines after the
 * last one it returned; wait reaps the child and caches its status, and the destructor kills only
 * a child not yet reaped.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             bool captureStdout) {
  int p[2];
  // O_CLOEXEC keeps the pipe out of programs started later; the dup2 copies lose that flag, so the
  // child's standard error stays open across exec.
  if (pipe2(p, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // Peers and programs under test end with the test program, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(p[1], 2);
    if (captureStdout) dup2(p[1], 1);
    for (const auto& [k, v] : env) {
      if (v.empty())
        unsetenv(k.c_str());
      else
        setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp searches PATH; _exit(127) avoids running the parent's exit handlers in the child.
    execvp(args[0], args.data());
    _exit(127);
  }
  close(p[1]);
  fd_ = p[0];
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string> Child::waitForLine(const std::string& needle,
                                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t pos = out_.find(needle, scanned_);
    if (pos != std::string::npos) {
      // A match counts only once its line has ended with a newline; until then more output is
      // read.
      size_t start = out_.rfind('\n', pos);
      start = start == std::string::npos ? 0 : start + 1;
      size_t end = out_.find('\n', pos);
      if (end != std::string::npos) {
        scanned_ = end + 1;
        return out_.substr(start, end - start);
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, int(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    // End of file or an error closes the pipe; the loop checks once more for a match before giving
    // none.
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      continue;
    }
    out_.append(buf, size_t(n));
  }
}

void Child::drain(std::chrono::milliseconds limit) {
  // A NUL needle does not occur in normal text output, so this reads until the pipe closes or the
  // time runs out.
  waitForLine(std::string(1, '\0'), limit);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A signal death maps to 128 plus the signal number, as a shell reports it.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    usleep(5000);
  }
}

void Child::kill(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::pair<int, std::string> runShell(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}
