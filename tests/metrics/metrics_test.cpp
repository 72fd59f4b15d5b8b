// Rates between samples of one server, and the sample as the page receives it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "store/json_codec.h"

namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;

// A probe output with the given cumulative counters.
std::string output(int64_t total, int64_t idle, int64_t rx, int64_t tx, int64_t rd, int64_t wr) {
  int64_t busy = total - idle;
  return "@@STAT\ncpu " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
         " 0 0 0 0 0 0\n2\n@@NET\n  eth0: " + std::to_string(rx) + " 0 0 0 0 0 0 0 " +
         std::to_string(tx) + " 0 0 0 0 0 0 0\n@@IO\n 8 0 sda 0 0 " + std::to_string(rd / 512) +
         " 0 0 0 " + std::to_string(wr / 512) + " 0 0 0 0\n@@END";
}

Metrics::Instant at(Metrics::Instant start, seconds later) {
  return {start.wallMs + std::chrono::milliseconds(later).count(), start.mono + later};
}

TEST(MetricsRates, FromTwoSamplesOfOneServer) {
  Metrics m;
  auto t0 = Metrics::Instant::now();
  Snapshot first = m.Parse("a", output(1000, 850, 1000, 500, 5120, 10240), t0);
  EXPECT_EQ(first.At, t0.wallMs);
  EXPECT_EQ(first.Cores, 2);
  for (double v : {first.CPU, first.RxRate, first.TxRate, first.ReadRate, first.WriteRate})
    EXPECT_EQ(v, 0);

  Snapshot second = m.Parse("a", output(1400, 1150, 4000, 800, 5120 + 3 * 1024, 10240), at(t0, 3s));
  EXPECT_DOUBLE_EQ(second.CPU, 25);
  EXPECT_DOUBLE_EQ(second.RxRate, 1000);
  EXPECT_DOUBLE_EQ(second.TxRate, 100);
  EXPECT_DOUBLE_EQ(second.ReadRate, 1024);
  EXPECT_EQ(second.WriteRate, 0);

  // Another server has counters of its own.
  EXPECT_EQ(m.Parse("b", output(1400, 1150, 4000, 800, 0, 0), at(t0, 3s)).CPU, 0);
}

TEST(MetricsRates, CountersThatWentBackGiveNoRate) {
  Metrics m;
  auto t0 = Metrics::Instant::now();
  m.Parse("a", output(5000, 1000, 9000, 9000, 9216, 9216), t0);
  Snapshot s = m.Parse("a", output(300, 100, 10, 20, 512, 1024), at(t0, 2s));
  for (double v : {s.CPU, s.RxRate, s.TxRate, s.ReadRate, s.WriteRate}) EXPECT_EQ(v, 0);

  // No time between the two samples: no rates either.
  s = m.Parse("a", output(600, 100, 20, 40, 1024, 2048), at(t0, 2s));
  EXPECT_DOUBLE_EQ(s.CPU, 100);
  for (double v : {s.RxRate, s.TxRate, s.ReadRate, s.WriteRate}) EXPECT_EQ(v, 0);
}

TEST(MetricsRates, IdleRiseBeyondTotalIsNotClamped) {
  Metrics m;
  auto t0 = Metrics::Instant::now();
  m.Parse("a", "@@STAT\ncpu 0 0 0 100 0 0 0 0", t0);
  // Idle grew by 200 while total grew by 100 (busy counters went back).
  EXPECT_DOUBLE_EQ(m.Parse("a", "@@STAT\ncpu 0 0 -100 300 0 0 0 0", at(t0, 1s)).CPU, -100);
}

TEST(MetricsRates, OutputWithoutCountersKeepsThePreviousOnes) {
  Metrics m;
  auto t0 = Metrics::Instant::now();
  m.Parse("a", output(1000, 850, 1000, 0, 0, 0), t0);
  // A probe killed before it printed anything, then one cut after its host name.
  for (const char* partial : {"", "@@INFO\nweb1"}) {
    Snapshot s = m.Parse("a", partial, at(t0, 3s));
    EXPECT_EQ(s.CPU, 0);
    EXPECT_EQ(s.RxRate, 0);
  }
  Snapshot s = m.Parse("a", output(1400, 1150, 7000, 0, 0, 0), at(t0, 6s));
  EXPECT_DOUBLE_EQ(s.CPU, 25);
  EXPECT_DOUBLE_EQ(s.RxRate, 1000);
}

TEST(MetricsRates, ConcurrentSamplesShareOneEntryPerServer) {
  // Request threads sample two servers at once. Whatever order the samples take,
  // each is measured against one whole earlier sample of its server: CPU is 0 or
  // 50 (every sample is half idle) and each rate is the counters' slope or 0.
  Metrics m;
  auto t0 = Metrics::Instant::now();
  std::vector<std::thread> threads;
  std::vector<std::vector<Snapshot>> seen(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 200; ++i) {
        int64_t k = int64_t(i) * 4 + t;
        seen[t].push_back(m.Parse(t % 2 ? "a" : "b", output(k * 100, k * 50, k, k, k * 512, 0),
                                  at(t0, seconds(k))));
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& samples : seen)
    for (const Snapshot& s : samples) {
      EXPECT_TRUE(s.CPU == 0 || s.CPU == 50) << s.CPU;
      for (double v : {s.RxRate, s.TxRate}) EXPECT_TRUE(v == 0 || v == 1) << v;
      EXPECT_TRUE(s.ReadRate == 0 || s.ReadRate == 512) << s.ReadRate;
    }
}

// The sample as the endpoint writes it, read back.
json::value answer(const Snapshot& s) {
  auto v = codec::parseFirst(codec::encodeRecord(s));
  EXPECT_TRUE(v) << codec::encodeRecord(s);
  return v ? *v : json::value();
}

TEST(MetricsAnswer, KeysInOrderAndEmptyListsAsNull) {
  Metrics m;
  json::value empty = answer(m.Parse("a", ""));
  std::vector<std::string> keys;
  for (const auto& kv : empty.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "at",         "cpu",       "cores",  "mem_used",  "mem_total", "mem_pct",
                      "swap_pct",   "load",      "uptime", "rx_rate",   "tx_rate",   "read_rate",
                      "write_rate", "disks",     "procs",  "hostname",  "os",        "kernel",
                      "arch",       "cpu_model", "failed", "containers"}));
  for (const char* list : {"disks", "procs", "failed", "containers"})
    EXPECT_TRUE(empty.at(list).is_null()) << list;
  EXPECT_EQ(empty.at("load"), json::parse("[0.0,0.0,0.0]"));

  json::value full = answer(m.Parse("a",
                                    "@@DISK\n/dev/sda1 1 200 800 20% /\n@@PS\nPID\n7 sshd 1.5 0.5\n"
                                    "@@SVC\nx.service\n@@DOCKER\nweb|Up|nginx\n"));
  EXPECT_EQ(full.at("disks"),
            json::parse(R"([{"mount":"/","used":204800,"total":1024000,"pct":20.0}])"));
  EXPECT_EQ(full.at("procs"), json::parse(R"([{"pid":"7","name":"sshd","cpu":1.5,"mem":0.5}])"));
  EXPECT_EQ(full.at("failed"), json::parse(R"(["x.service"])"));
  EXPECT_EQ(full.at("containers"),
            json::parse(R"([{"name":"web","status":"Up","image":"nginx"}])"));
}

}  // namespace
