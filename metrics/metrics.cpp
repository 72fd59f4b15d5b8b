#include "metrics/metrics.h"

#include <optional>

namespace {

// The exact difference a − b as a double, whatever the two counters hold.
double difference(int64_t a, int64_t b) {
  return a >= b ? double(uint64_t(a) - uint64_t(b)) : -double(uint64_t(b) - uint64_t(a));
}

// Bytes per second; a counter that went back (a reboot, a removed interface)
// gives no rate rather than a negative one.
double rate(int64_t now, int64_t before, double seconds) {
  if (seconds <= 0 || now < before) return 0;
  return difference(now, before) / seconds;
}

}  // namespace

Metrics::Instant Metrics::Instant::now() {
  using namespace std::chrono;
  return {duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(),
          steady_clock::now()};
}

Snapshot Metrics::Parse(std::string_view id, std::string_view output) {
  return Parse(id, output, Instant::now());
}

Snapshot Metrics::Parse(std::string_view id, std::string_view output, Instant at) {
  metrics::Reading r = metrics::read(output);
  Snapshot& s = r.sample;
  s.At = at.wallMs;
  const metrics::Counters& c = r.counters;

  std::optional<prevCounters> before;
  {
    std::lock_guard lock(mu);
    auto it = prev.find(id);
    if (it != prev.end()) before = it->second;
    // Output without CPU counters (a probe that never started or was killed
    // early) keeps the previous counters, so the next full sample still gets
    // rates over one poll interval instead of over the whole uptime.
    if (r.hasStat) {
      if (it != prev.end())
        it->second = {c, at.mono};
      else
        prev.emplace(std::string(id), prevCounters{c, at.mono});
    }
  }
  if (!before) return std::move(s);

  const metrics::Counters& p = before->counters;
  if (c.total > p.total)
    s.CPU = (1 - difference(c.idle, p.idle) / difference(c.total, p.total)) * 100;
  double seconds = std::chrono::duration<double>(at.mono - before->at).count();
  s.RxRate = rate(c.rx, p.rx, seconds);
  s.TxRate = rate(c.tx, p.tx, seconds);
  s.ReadRate = rate(c.rd, p.rd, seconds);
  s.WriteRate = rate(c.wr, p.wr, seconds);
  return std::move(s);
}
