#pragma once
// The sync service binary running as a child process on a free loopback port,
// for tests and benchmarks.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tests/support/process.h"

struct SyncdProcess {
  std::unique_ptr<Child> child;
  uint16_t port = 0;

  // Runs binary with --listen 127.0.0.1:0 --db db and the extra arguments, and
  // waits for it to say where it listens.
  static Result<SyncdProcess> Start(const std::string& binary, const std::string& db,
                                    const std::vector<std::string>& extra = {});
  // Sends the signal and waits for the end; the exit status (128+signal for a
  // signal), or none when it did not end in time.
  std::optional<int> stop(int signal);
};
