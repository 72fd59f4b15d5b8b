// Parse time of one realistic probe output (bench/data/probe_output.txt, about
// 8 KB: a database server with containers, snaps, RAID and LVM).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "metrics/metrics.h"

namespace {

std::string probeOutput() {
  std::ifstream in(NIMBREL_SOURCE_DIR "/bench/data/probe_output.txt", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The sections alone, without the rates.
void BM_ReadSections(benchmark::State& state) {
  std::string out = probeOutput();
  if (out.empty()) state.SkipWithError("probe output fixture missing");
  for (auto _ : state) benchmark::DoNotOptimize(metrics::read(out));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_ReadSections);

// A whole sample as the endpoint makes it: sections, the lock and the rates.
void BM_ParseSample(benchmark::State& state) {
  std::string out = probeOutput();
  if (out.empty()) state.SkipWithError("probe output fixture missing");
  Metrics m;
  for (auto _ : state) benchmark::DoNotOptimize(m.Parse("server", out));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_ParseSample);

}  // namespace

BENCHMARK_MAIN();
