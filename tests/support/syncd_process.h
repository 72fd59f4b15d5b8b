#pragma once
// Runs the sync service binary as a child process on a free loopback port,
// for tests and benchmarks.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

class SyncdProcess {
 public:
  // Starts binary with --listen 127.0.0.1:0 --db db and the extra arguments,
  // and waits for it to say where it listens.
  static Result<std::unique_ptr<SyncdProcess>> Start(const std::string& binary,
                                                     const std::string& db,
                                                     const std::vector<std::string>& extra = {});
  ~SyncdProcess();

  uint16_t port() const { return port_; }
  // Sends the signal and waits for the process to end; returns its wait status.
  int stop(int signal);

 private:
  SyncdProcess(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_;
  int out_;
  uint16_t port_ = 0;
};
