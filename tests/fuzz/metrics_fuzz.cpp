// Any probe output, however broken, gives a sample: no crash, no undefined
// behaviour, and only finite figures (the answer must be valid JSON).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "metrics/metrics.h"

namespace {

void requireFinite(double v) {
  if (!std::isfinite(v)) std::abort();
}

void check(const Snapshot& s) {
  for (double v : {s.CPU, s.MemPct, s.SwapPct, s.RxRate, s.TxRate, s.ReadRate, s.WriteRate})
    requireFinite(v);
  if (s.Load.size() != 3) std::abort();
  for (double v : s.Load) requireFinite(v);
  for (const Disk& d : s.Disks) requireFinite(d.Pct);
  for (const ProcRow& p : s.Procs) {
    requireFinite(p.CPU);
    requireFinite(p.Mem);
  }
  for (double v : {s.RxRate, s.TxRate, s.ReadRate, s.WriteRate})
    if (v < 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input twice for one server, so the rates between two samples run too,
  // then its two halves as two samples of another.
  Metrics m;
  check(m.Parse("a", text));
  check(m.Parse("a", text));
  check(m.Parse("b", text.substr(0, size / 2)));
  check(m.Parse("b", text.substr(size / 2)));
  return 0;
}
