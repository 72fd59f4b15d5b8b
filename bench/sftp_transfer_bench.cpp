// 512 MiB through "/api/sftp/download" and "/api/sftp/upload" against a
// loopback sshd, beside OpenSSH's own sftp get/put of the same file in the same
// run. Counters: MB/s of both, their ratio, and the growth of this process's
// peak resident memory during our transfer (the HTTP server and the SFTP
// client run in this process).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/loopback.h"
#include "tests/support/ssh_app.h"
#include "tests/support/ssh_peers.h"

namespace {
using Clock = std::chrono::steady_clock;
// 512 MiB is 536,870,912 bytes, written and sent as 512 blocks of 1 MiB.
constexpr size_t kSize = size_t(512) << 20;
constexpr size_t kBlock = size_t(1) << 20;

struct Setup {
  // Runs when the static Setup is destroyed at exit and removes both test files, the key and the
  // batch file.
  ~Setup() { std::filesystem::remove_all(dir); }
  std::string dir, remote, local, keyFile, host;
  std::unique_ptr<Sshd> sshd;
  std::unique_ptr<TestApp> app;
  int port = 0;  // the HTTP server's
  // The token goes in the "t" query parameter because these raw requests send no X-Token header;
  // path and host are not percent-encoded, and the paths used here contain no "&", "?" or spaces.
  std::string target(const std::string& action, const std::string& path) const {
    return "/api/sftp/" + action + "?host=" + host + "&t=" + app->app().token + "&path=" + path;
  }
};

void writeFile(const std::string& path) {
  std::string block(kBlock, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  // Fills the block with the top byte of each step of a 64-bit linear congruential sequence,
  // started from a fixed seed, so every run writes the same data.
  for (char& c : block) c = char((x = x * 6364136223846793005ull + 1442695040888963407ull) >> 56);
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < kSize / kBlock; ++i) {
    // Stamps each block's first byte with its index mod 256, so the 512 blocks are not all the
    // same.
    block[0] = char(i);
    out.write(block.data(), std::streamsize(block.size()));
  }
}

Setup& setup() {
  // Kept for the whole run; the servers stop and the files go at exit.
  static std::unique_ptr<Setup> s = [] {
    auto s = std::make_unique<Setup>();
    char tmpl[] = "/tmp/nimbrel-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl and returns the new directory's path.
    s->dir = mkdtemp(tmpl);
    std::filesystem::create_directories(s->dir + "/remote");
    s->remote = s->dir + "/remote/big.bin";
    s->local = s->dir + "/local.bin";
    writeFile(s->remote);
    writeFile(s->local);
    KeyPair key = makeKeyPair();
    s->keyFile = s->dir + "/client_key";
    // OpenSSH refuses a private key file that others can read, hence the 0600 mode set next.
    std::ofstream(s->keyFile) << key.privateKey;
    ::chmod(s->keyFile.c_str(), 0600);
    s->sshd = std::make_unique<Sshd>();
    s->sshd->authorize(key.publicLine);
    s->app = std::make_unique<TestApp>();
    App& app = s->app->app();
    std::string keyId = addKey(app, key.privateKey, key.publicLine);
    s->host = addHost(app, "127.0.0.1", s->sshd->port(), "root", "", keyId).ID;
    trustKey(app, "127.0.0.1:" + std::to_string(s->sshd->port()), s->sshd->fingerprint());
    const std::string& addr = s->app->address();
    s->port = std::stoi(addr.substr(addr.rfind(':') + 1));
    return s;
  }();
  return *s;
}

// Connects to the loopback address at the given port; the connect result is not checked, and a
// failure shows up later as a failed send or an empty answer.
int dial(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

bool sendAll(int s, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer return an error here rather than raise SIGPIPE.
    ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

struct Answer {
  int status = 0;
  std::string head, body;
};

// Reads an answer until the server closes; the body goes to `sink` in pieces
// (so 512 MiB are never held) or, without a sink, into the answer.
Answer readAnswer(int s, const std::function<void(std::string_view)>& sink = nullptr) {
  Answer r;
  std::string buf(256 * 1024, '\0');
  bool inBody = false;
  // Stops when recv returns 0 or an error; the requests send "Connection: close" so the server
  // ends the answer by closing.
  for (ssize_t n; (n = ::recv(s, buf.data(), buf.size(), 0)) > 0;) {
    std::string_view got(buf.data(), size_t(n));
    if (!inBody) {
      r.head += got;
      // The header can arrive split over several reads, so bytes are collected until the blank
      // line appears; whatever follows it in the same read is the first piece of the body.
      size_t end = r.head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string rest = r.head.substr(end + 4);
      r.head.resize(end);
      inBody = true;
      got = rest;
      if (sink)
        sink(got);
      else
        r.body += got;
      continue;
    }
    if (sink)
      sink(got);
    else
      r.body += got;
  }
  // In "HTTP/1.1 200 OK" the status code starts at offset 9; a head of 12 bytes or fewer leaves
  // status at 0.
  if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

// Returns the kB figure after "key:" in this process's status file, or 0 if the key is not found.
long statusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

// Starts a fresh peak: the kernel resets VmHWM to the current resident size.
long resetPeak() {
  // Writing "5" to clear_refs is the Linux request that resets VmHWM.
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKiB("VmRSS");
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double opensshSeconds(const Setup& s, const std::string& command) {
  std::string batch = s.dir + "/batch";
  std::ofstream(batch) << command << "\n";
  std::string cmd = "sftp -q -b " + batch + " -i " + s.keyFile + " -P " +
                    std::to_string(s.sshd->port()) +
                    " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                    " root@127.0.0.1 >/dev/null";
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double t = seconds(t0);
  // A failed sftp returns -1, and the caller then skips the benchmark.
  return rc == 0 ? t : -1;
}

void report(benchmark::State& st, double ours, double theirs, long growthKiB) {
  // Decimal megabytes: 536.870912 MB per transfer.
  const double mb = double(kSize) / 1e6;
  st.SetIterationTime(ours);
  st.counters["MBps"] = mb / ours;
  st.counters["openssh_MBps"] = mb / theirs;
  // Above 1 means the app was faster: ours 2 s against theirs 3 s gives 1.5.
  st.counters["ratio"] = theirs / ours;
  st.counters["rss_growth_MiB"] = double(growthKiB) / 1024;
  st.SetBytesProcessed(int64_t(kSize));
}

void BM_SftpDownload512MiB(benchmark::State& st) {
  Setup& s = setup();
  for (auto _ : st) {
    long base = resetPeak();
    auto t0 = Clock::now();
    int sock = dial(s.port);
    sendAll(sock, "GET " + s.target("download", s.remote) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    size_t got = 0;
    // The sink only counts bytes, so the 512 MiB body is never kept in memory.
    Answer r = readAnswer(sock, [&](std::string_view b) { got += b.size(); });
    close(sock);
    double ours = seconds(t0);
    // Peak minus the size measured at the reset: how far this process grew during the transfer.
    long growth = statusKiB("VmHWM") - base;
    if (r.status != 200 || got != kSize) {
      st.SkipWithError(("download failed: " + r.head).c_str());
      return;
    }
    // OpenSSH writes the file to /dev/null, so its time leaves out any local disk write.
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
    // Content-Length covers the multipart head, the file's exact size and this closing boundary.
    std::string tail = "\r\n--" + boundary + "--\r\n";
    long base = resetPeak();
    auto t0 = Clock::now();
    int sock = dial(s.port);
    sendAll(sock, "POST " + s.target("upload", s.dir + "/remote") +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Type: multipart/form-data; boundary=" +
                      boundary + "\r\nContent-Length: " +
                      std::to_string(head.size() + kSize + tail.size()) + "\r\n\r\n" + head);
    std::ifstream in(s.local, std::ios::binary);
    std::string block(kBlock, '\0');
    // The gcount test sends a final partial read; the file is a whole number of blocks, so here it
    // ends on a zero-length read.
    while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0)
      if (!sendAll(sock, std::string_view(block.data(), size_t(in.gcount())))) break;
    sendAll(sock, tail);
    Answer r = readAnswer(sock);
    close(sock);
    double ours = seconds(t0);
    long growth = statusKiB("VmHWM") - base;
    // Passes only if the answer reports one upload and the file on the sshd side is exactly kSize.
    if (r.status != 200 || r.body != "{\"uploaded\":1}\n" ||
        std::filesystem::file_size(s.dir + "/remote/up.bin") != kSize) {
      st.SkipWithError(("upload failed: " + r.head + r.body).c_str());
      return;
    }
    // Writes to put.bin so that it does not overwrite the app's up.bin.
    double theirs = opensshSeconds(s, "put " + s.local + " " + s.dir + "/remote/put.bin");
    if (theirs < 0) return st.SkipWithError("OpenSSH sftp put failed");
    report(st, ours, theirs, growth);
  }
}
}  // namespace

// One iteration each: every one moves 512 MiB and also runs the OpenSSH comparison.
BENCHMARK(BM_SftpDownload512MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SftpUpload512MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
