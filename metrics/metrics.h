#pragma once
// The dashboard's memory between samples: the kernel counters of each server's
// previous sample, from which CPU share and throughput rates are made.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "metrics/parse.h"
#include "metrics/snapshot.h"

class Metrics {
 public:
  // The instant of a sample: wall-clock time for the answer, a monotonic
  // reading for the intervals between samples.
  struct Instant {
    int64_t wallMs = 0;
    std::chrono::steady_clock::time_point mono;
    static Instant now();
  };

  // One sample of the server from the probe's output. Rates span the time
  // since the previous sample of the same identifier and are 0 on the first.
  Snapshot Parse(std::string_view id, std::string_view output);
  Snapshot Parse(std::string_view id, std::string_view output, Instant at);

 private:
  struct prevCounters {
    metrics::Counters counters;
    std::chrono::steady_clock::time_point at;
  };

  std::mutex mu;
  std::map<std::string, prevCounters, std::less<>> prev;
};
