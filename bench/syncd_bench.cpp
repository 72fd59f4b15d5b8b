// Throughput of the sync service on loopback: 50 accounts, each with its own
// keep-alive connection and thread, uploading and downloading sealed vaults
// against the real binary and its SQLite file.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <signal.h>

#include <boost/json.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/random.h"
#include "tests/support/loopback_client.h"
#include "tests/support/syncd_process.h"
#include "tests/support/test_dirs.h"

namespace {

constexpr int kAccounts = 50;

struct Account {
  std::string token;
  std::optional<LoopbackClient> client;
  int64_t version = 0;
};

std::vector<Account> accounts;

HttpHeaders auth(const Account& a) {
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + a.token}};
}

std::string uploadBody(int64_t base, const std::string& blob) {
  return R"({"base_version":)" + std::to_string(base) + R"(,"blob":")" + blob +
         R"(","device":"Windows bench"})";
}

// Stops the benchmark with an error unless the answer is a 200.
bool answered(benchmark::State& state, const Result<LoopbackAnswer>& r) {
  if (r && r->status == 200) return true;
  state.SkipWithError(r ? ("status " + std::to_string(r->status)).c_str() : "no answer");
  return false;
}

bool put(benchmark::State& state, Account& a, const std::string& blob) {
  auto r = a.client->send("PUT", "/v1/vault", uploadBody(a.version, blob), auth(a));
  if (!answered(state, r)) return false;
  a.version = boost::json::parse(r->body).at("version").as_int64();
  return true;
}

// Each thread uploads to its own account, so every upload is on the current
// version and is stored: one durable write per iteration.
void BM_Upload(benchmark::State& state) {
  Account& a = accounts[size_t(state.thread_index())];
  std::string blob(size_t(state.range(0)), 'A' + char(state.thread_index() % 26));
  for (auto _ : state)
    if (!put(state, a, blob)) break;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Download(benchmark::State& state) {
  Account& a = accounts[size_t(state.thread_index())];
  if (!put(state, a, std::string(size_t(state.range(0)), 'D'))) return;
  for (auto _ : state) {
    auto r = a.client->send("GET", "/v1/vault", {}, auth(a));
    if (!answered(state, r)) break;
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Vault sizes: a few dozen servers and keys, and a very large vault.
BENCHMARK(BM_Upload)->Arg(16 << 10)->Arg(256 << 10)->Threads(1)->Threads(kAccounts)->UseRealTime();
BENCHMARK(BM_Download)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->Threads(1)
    ->Threads(kAccounts)
    ->UseRealTime();

std::string randomKey() {
  std::string raw = randomBytes(32), out(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TempDir dir;
  auto service = SyncdProcess::Start(SYNCD_BIN, dir.path() + "/sync.db");
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().message().c_str());
    return 1;
  }
  uint16_t port = service->port;
  accounts.resize(kAccounts);
  for (int i = 0; i < kAccounts; ++i) {
    auto c = LoopbackClient::Connect(port);
    if (!c) return 1;
    accounts[i].client.emplace(std::move(*c));
    std::string body = R"({"auth_key":")" + randomKey() + R"(","email":"bench)" +
                       std::to_string(i) + R"(@example.org"})";
    auto r = accounts[i].client->send("POST", "/v1/auth/register", body,
                                      {{"Content-Type", "application/json"}});
    if (!r || r->status != 201) {
      std::fprintf(stderr, "register failed: %s\n", r ? r->body.c_str() : "no answer");
      return 1;
    }
    accounts[i].token = std::string(boost::json::parse(r->body).at("token").as_string());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  accounts.clear();
  return service->stop(SIGTERM) == 0 ? 0 : 1;
}
