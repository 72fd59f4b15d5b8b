// 512 MiB through "/api/sftp/download" and "/api/sftp/upload" against a
// loopback sshd, beside OpenSSH's own sftp get/put of the same file in the same
// run. Counters: MB/s of both, their ratio, and the growth of this process's
// peak resident memory during our transfer (the HTTP server and the SFTP
// client run in this process).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "tests/sftp/loopback_front.h"

namespace {
using namespace loopback;
using Clock = std::chrono::steady_clock;
constexpr size_t kSize = size_t(512) << 20;
constexpr size_t kBlock = size_t(1) << 20;

struct Setup {
  ~Setup() { std::filesystem::remove_all(dir); }
  std::string dir, remote, local;
  std::unique_ptr<Sshd> sshd;
  Front* front;
  std::string host;
  std::string target(const std::string& action, const std::string& query) const {
    return front->target(host, action, query);
  }
};

void writeFile(const std::string& path) {
  std::string block(kBlock, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : block) c = char((x = x * 6364136223846793005ull + 1442695040888963407ull) >> 56);
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < kSize / kBlock; ++i) {
    block[0] = char(i);
    out.write(block.data(), std::streamsize(block.size()));
  }
}

Setup& setup() {
  // Kept for the whole run; the sshd stops and the files go at exit.
  static std::unique_ptr<Setup> s = [] {
    auto s = std::make_unique<Setup>();
    char tmpl[] = "/tmp/nimbrel-bench-XXXXXX";
    s->dir = mkdtemp(tmpl);
    std::filesystem::create_directories(s->dir + "/sshd");
    std::filesystem::create_directories(s->dir + "/data");
    std::filesystem::create_directories(s->dir + "/remote");
    s->remote = s->dir + "/remote/big.bin";
    s->local = s->dir + "/local.bin";
    writeFile(s->remote);
    writeFile(s->local);
    s->sshd = std::make_unique<Sshd>(s->dir + "/sshd");
    s->front = new Front(s->dir + "/data");
    s->host = s->front->addSshHost(*s->sshd);
    return s;
  }();
  return *s;
}

long statusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

// Starts a fresh peak: the kernel resets VmHWM to the current resident size.
long resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKiB("VmRSS");
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double opensshSeconds(const Setup& s, const std::string& command) {
  std::string batch = s.dir + "/batch";
  std::ofstream(batch) << command << "\n";
  std::string cmd = "sftp -q -b " + batch + " -i " + s.sshd->clientKeyFile() + " -P " +
                    std::to_string(s.sshd->port()) +
                    " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                    " root@127.0.0.1 >/dev/null";
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double t = seconds(t0);
  return rc == 0 ? t : -1;
}

void report(benchmark::State& st, double ours, double theirs, long growthKiB) {
  const double mb = double(kSize) / 1e6;
  st.SetIterationTime(ours);
  st.counters["MBps"] = mb / ours;
  st.counters["openssh_MBps"] = mb / theirs;
  st.counters["ratio"] = theirs / ours;
  st.counters["rss_growth_MiB"] = double(growthKiB) / 1024;
  st.SetBytesProcessed(int64_t(kSize));
}

void BM_SftpDownload512MiB(benchmark::State& st) {
  Setup& s = setup();
  for (auto _ : st) {
    long base = resetPeak();
    auto t0 = Clock::now();
    int sock = dial(s.front->port);
    sendAll(sock, "GET " + s.target("download", "path=" + s.remote) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    size_t got = 0;
    Response r = readAnswer(sock, [&](std::string_view b) { got += b.size(); });
    close(sock);
    double ours = seconds(t0);
    long growth = statusKiB("VmHWM") - base;
    if (r.status != 200 || got != kSize) {
      st.SkipWithError(("download failed: " + r.head).c_str());
      return;
    }
    double theirs = opensshSeconds(s, "get " + s.remote + " /dev/null");
    if (theirs < 0) return st.SkipWithError("OpenSSH sftp get failed");
    report(st, ours, theirs, growth);
  }
}

void BM_SftpUpload512MiB(benchmark::State& st) {
  Setup& s = setup();
  for (auto _ : st) {
    const std::string boundary = "nimbrelbenchboundary";
    std::string head = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    std::string tail = "\r\n--" + boundary + "--\r\n";
    long base = resetPeak();
    auto t0 = Clock::now();
    int sock = dial(s.front->port);
    sendAll(sock, "POST " + s.target("upload", "path=" + s.dir + "/remote") +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Type: multipart/form-data; boundary=" +
                      boundary + "\r\nContent-Length: " +
                      std::to_string(head.size() + kSize + tail.size()) + "\r\n\r\n" + head);
    std::ifstream in(s.local, std::ios::binary);
    std::string block(kBlock, '\0');
    while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0)
      if (!sendAll(sock, std::string_view(block.data(), size_t(in.gcount())))) break;
    sendAll(sock, tail);
    Response r = readAnswer(sock);
    close(sock);
    double ours = seconds(t0);
    long growth = statusKiB("VmHWM") - base;
    if (r.status != 200 || r.body != "{\"uploaded\":1}\n" ||
        std::filesystem::file_size(s.dir + "/remote/up.bin") != kSize) {
      st.SkipWithError(("upload failed: " + r.head + r.body).c_str());
      return;
    }
    double theirs = opensshSeconds(s, "put " + s.local + " " + s.dir + "/remote/put.bin");
    if (theirs < 0) return st.SkipWithError("OpenSSH sftp put failed");
    report(st, ours, theirs, growth);
  }
}
}  // namespace

BENCHMARK(BM_SftpDownload512MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SftpUpload512MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
