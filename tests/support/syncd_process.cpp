#include "tests/support/syncd_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

Result<std::unique_ptr<SyncdProcess>> SyncdProcess::Start(const std::string& binary,
                                                          const std::string& db,
                                                          const std::vector<std::string>& extra) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failure(std::string("pipe: ") + std::strerror(errno));
  std::vector<std::string> args{binary, "--listen", "127.0.0.1:0", "--db", db};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return failure("spawn " + binary + ": " + std::strerror(rc));
  }
  std::unique_ptr<SyncdProcess> p(new SyncdProcess(pid, fds[0]));

  // The first line names the address: "listening on 127.0.0.1:PORT".
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) <= 0)
      return failure("nimbrel-syncd did not say where it listens");
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) return failure("nimbrel-syncd ended before listening");
    line.append(buf, size_t(n));
  }
  constexpr std::string_view prefix = "listening on 127.0.0.1:";
  if (!line.starts_with(prefix)) return failure("nimbrel-syncd said: " + line);
  p->port_ = uint16_t(std::stoi(line.substr(prefix.size())));
  return p;
}

int SyncdProcess::stop(int signal) {
  if (pid_ <= 0) return 0;
  kill(pid_, signal);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = 0;
  return status;
}

SyncdProcess::~SyncdProcess() {
  stop(SIGKILL);
  close(out_);
}
