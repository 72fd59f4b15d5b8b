// Start-up, idle memory, the state answer and a save, with a vault of 5,000 servers.
#include <benchmark/benchmark.h>

#include <fstream>
#include <regex>

#include "store/store.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

using namespace std::chrono_literals;

namespace {

void addServers(Store& s, int n) {
  (void)s.Update([n](LocalFile& d) {
    for (int i = 0; i < n; ++i) {
      Host h;
      h.ID = newID();
      h.Name = "server-" + std::to_string(i);
      h.Address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      h.Port = 22;
      h.Username = "root";
      h.Password = "secret";
      h.GroupName = "group-" + std::to_string(i % 20);
      h.Favorite = i % 50 == 0;
      h.UpdatedAt = nowMs();
      d.Vault.Hosts.push_back(h);
    }
  });
}

// Returns the VmRSS value in kB, or -1 if the file has no such line.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Whole process: exec until the first answered "/api/state" (headless).
void BM_StartToFirstState(benchmark::State& st) {
  TempDir home;
  long rss = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    // Empty display variables keep the program headless; XDG_CONFIG_HOME points at a TempDir that
    // every iteration shares.
    Child p({NIMBREL_BIN},
            {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_CONFIG_HOME", home.path()}});
    auto line = p.waitForLine("Nimbrel is running at", 10s);
    if (!line) {
      st.SkipWithError("the program did not start");
      return;
    }
    std::smatch m;
    // m[1] captures host:port and m[2] the hex token from the printed URL; the token goes in the
    // X-Token header.
    std::regex_search(*line, m, std::regex(R"(http://([0-9.:]+)/\?t=([0-9a-f]+))"));
    HttpReply r = httpCall(m[1], "GET", "/api/state", "", {{"X-Token", m[2]}});
    auto t1 = std::chrono::steady_clock::now();
    if (r.status != 200) st.SkipWithError("no state answer");
    // The time stops when the state answer arrives, so the 300 ms pause and the memory read that
    // follow are not counted.
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    st.PauseTiming();
    std::this_thread::sleep_for(300ms);
    rss = rssKiB(p.pid());
    st.ResumeTiming();
  }
  // Reports the resident size from the last iteration, in MiB.
  st.counters["idle_rss_MiB"] = double(rss) / 1024;
}
BENCHMARK(BM_StartToFirstState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StateAnswer5000(benchmark::State& st) {
  TestApp t;
  addServers(*t.app().store, 5000);
  size_t bytes = 0;
  // Each iteration builds the whole answer for 5,000 hosts; only the last body size is kept.
  for (auto _ : st) bytes = t.call("GET", "/api/state").body.size();
  st.counters["answer_KiB"] = double(bytes) / 1024;
}
BENCHMARK(BM_StateAnswer5000)->Unit(benchmark::kMillisecond);

void BM_Save5000(benchmark::State& st) {
  TempDir dir;
  auto s = Store::OpenIn(dir.path());
  addServers(**s, 5000);
  int i = 0;
  // Each save sets FontSize to 8 plus i mod 20 (8 to 27), a value that differs from the previous
  // save.
  for (auto _ : st) (void)(*s)->Update([&](LocalFile& d) { d.FontSize = 8 + (i++ % 20); });
}
BENCHMARK(BM_Save5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
