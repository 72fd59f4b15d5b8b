/*
 * Runs OpenSSH's sftp-server as a child process and wraps its pipes as an SftpTransport, so an
 * SftpClient can speak SFTP with no SSH layer. startLocalSftp makes two pipes, maps their child
 * ends onto the child's standard input and output, starts it in the given folder, and hands the
 * parent ends to PipeTransport. PipeTransport then owns both parent descriptors and the child.
 * close() ends the input side and sends SIGTERM, and the destructor closes the output side and
 * reaps the process.
 */
#pragma once
// A real SFTP peer without SSH: OpenSSH's sftp-server as a child process,
// spoken to over its standard input and output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ssh/sftp_client.h"

class PipeTransport : public SftpTransport {
 public:
  PipeTransport(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  ~PipeTransport() override {
    // Closing first means the child has had SIGTERM before waitpid starts waiting for it.
    close();
    ::close(out_);
    waitpid(pid_, nullptr, 0);
  }
  Status send(std::string_view bytes) override {
    while (!bytes.empty()) {
      // write may take fewer bytes than asked, so the loop repeats until the whole view is in the
      // pipe.
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0) return failure("pipe write failed");
      bytes.remove_prefix(size_t(n));
    }
    return {};
  }
  Result<size_t> recv(char* buf, size_t n) override {
    // A return of 0, when the child has closed its output, is passed on as-is.
    ssize_t got = ::read(out_, buf, n);
    if (got < 0) return failure("pipe read failed");
    return size_t(got);
  }
  void close() override {
    if (in_ < 0) return;
    ::close(in_);
    // Setting -1 makes any later call, such as the one from the destructor, return at once.
    in_ = -1;
    kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_;
  int in_, out_;
};

// sftp-server started in `dir`, so "." is that folder.
inline Result<std::shared_ptr<SftpClient>> startLocalSftp(const std::string& dir) {
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps the parent ends out of the child; the descriptors that adddup2 makes as 0 and
  // 1 don't carry the flag.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
    return failure("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  const char* argv[] = {"/usr/lib/openssh/sftp-server", nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (rc != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return failure("cannot start sftp-server");
  }
  return SftpClient::start(std::make_unique<PipeTransport>(pid, toChild[1], fromChild[0]));
}
