// Sign-in key derivation, merging two large vaults, and one whole sync of a
// large vault against the real sync service on loopback.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/store.h"
#include "sync/merge.h"
#include "sync/syncer.h"
#include "sync/vault_keys.h"

extern char** environ;

namespace {

void BM_DeriveKeys(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(deriveKeys(" User@Example.com", "sync password"));
}
BENCHMARK(BM_DeriveKeys)->Unit(benchmark::kMillisecond);

Host benchHost(int i, int64_t at) {
  Host h;
  char id[40];
  // Spread like random identifiers so the sort does real work.
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", unsigned(i) * 2654435761u, i);
  h.ID = id;
  h.Name = "server " + std::to_string(i);
  h.Address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  h.Port = 22;
  h.Username = "deploy";
  h.Password = "a stored password";
  h.GroupName = "group " + std::to_string(i % 20);
  h.StartupCommand = "cd /srv && ls";
  h.UpdatedAt = at;
  return h;
}

// Two 20,000-record vaults that share half of their records, each side newer
// for half of the shared ones.
void BM_MergeVault(benchmark::State& state) {
  VaultData local, other;
  for (int i = 0; i < 20000; ++i) {
    local.Hosts.push_back(benchHost(i, i % 2 ? 100 : 200));
    other.Hosts.push_back(benchHost(i + 10000, i % 2 ? 200 : 100));
  }
  for (auto _ : state) benchmark::DoNotOptimize(mergeVault(local, other));
}
BENCHMARK(BM_MergeVault)->Unit(benchmark::kMillisecond);

// The sync service built next to the program, on a free port with a fresh database.
struct Service {
  pid_t pid = -1;
  std::string url, dir;
  Service() {
    dir = std::filesystem::temp_directory_path() / ("nimbrel-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string bin = std::filesystem::path(NIMBREL_BIN).parent_path() / "syncd" / "nimbrel-syncd";
    std::string db = dir + "/syncd.db";
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const char* argv[] = {bin.c_str(), "--listen", "127.0.0.1:0", "--db", db.c_str(), nullptr};
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (auto sp = line.rfind(' '); sp != std::string::npos) url = "http://" + line.substr(sp + 1);
  }
  ~Service() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
};

void BM_SyncRoundTrip(benchmark::State& state) {
  Service service;
  if (service.url.empty()) return state.SkipWithError("the sync service did not start");
  auto store = Store::OpenIn(service.dir + "/client");
  if (!store) return state.SkipWithError(store.error().message().c_str());
  (void)(*store)->Update([&](LocalFile& d) {
    d.Sync.CloudURL = service.url;
    for (int i = 0; i < 5000; ++i) upsert(d.Vault.Hosts, benchHost(i, nowMs()));
  });
  Syncer syncer(**store);
  if (auto st = syncer.SignIn("bench@example.com", "a long sync password", true); !st)
    return state.SkipWithError(st.error().message().c_str());
  for (auto _ : state)
    if (auto st = syncer.Sync(); !st) return state.SkipWithError(st.error().message().c_str());
}
BENCHMARK(BM_SyncRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
