// SSH figures against OpenSSH's own client on the same private sshd, in the
// same run: a fresh connection, a command on 50 pooled servers against one,
// terminal throughput and keystroke echo. The pairs are printed as ratios at
// the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <boost/json.hpp>

#include "ssh/conns.h"
#include "ssh/host_keys.h"
#include "ssh/shell_quote.h"
#include "store/store.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/ssh_app.h"
#include "tests/support/ssh_peers.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

namespace {

// 50 address texts need several sshds: one listens on at most 16 sockets.
constexpr int kAddressesPerSshd = 13;

struct Peer {
  // Four sshds, each with kAddressesPerSshd (13) addresses, give 52 slots for the 50 hosts.
  Sshd sshd{1, kAddressesPerSshd};
  std::vector<std::unique_ptr<Sshd>> more;
  KeyPair key = makeKeyPair();
  TempDir dir;
  // dir is declared before keyFile, so dir.path() is ready when keyFile is built; reordering these
  // members would break that.
  std::string keyFile = dir.path() + "/id";
  TestApp web;
  std::string keyId;
  // The same public key is authorized on all four sshds, so one stored key reaches every host.
  Peer() {
    sshd.authorize(key.publicLine);
    for (int i = 0; i < 3; i++) {
      more.push_back(std::make_unique<Sshd>(1, kAddressesPerSshd));
      more.back()->authorize(key.publicLine);
    }
    writeText(keyFile, key.privateKey);
    keyId = addKey(web.app(), key.privateKey, key.publicLine);
  }
  Host host(const std::string& address, const Sshd* on = nullptr) {
    if (!on) on = &sshd;
    Host h = addHost(web.app(), address, on->port(), "root", "", keyId);
    // Trusts the sshd's fingerprint under the host's address text, so connects do not stop at an
    // unknown key.
    trustKey(web.app(), addressText(h), on->fingerprint());
    return h;
  }
  // The i-th of 50 distinct address texts.
  Host nthHost(int i) {
    // Hosts 0 to 12 go to sshd and 13 to 25 to more[0], and so on: i = 27 gives more[1] at
    // 127.0.0.2.
    const Sshd* on =
        i / kAddressesPerSshd == 0 ? &sshd : more[size_t(i / kAddressesPerSshd - 1)].get();
    return host("127.0.0." + std::to_string(i % kAddressesPerSshd + 1), on);
  }
  // OpenSSH with the key exchange libssh prefers, so that both sides do the same work.
  std::string ssh(const std::string& flags) const {
    // Batch mode and a disabled known_hosts file keep the command from prompting, whatever the
    // local configuration.
    return "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
           "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o KexAlgorithms=curve25519-sha256 "
           "-i " +
           keyFile + " -p " + std::to_string(sshd.port()) + " " + flags + " root@127.0.0.1";
  }
};

Peer& peer() {
  // Kept on the heap and deleted by an atexit handler, so the sshds, the app and the key directory
  // are cleaned up at exit.
  static Peer* p = [] {
    auto* made = new Peer;
    std::atexit([] { delete p; });
    return made;
  }();
  return *p;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// VmRSS of this process in kB, or -1 if the line is missing.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

void BM_ConnectFresh(benchmark::State& st) {
  Peer& p = peer();
  Host h = p.host("127.0.0.1");
  std::string body = R"({"host_id":")" + h.ID + R"("})";
  for (auto _ : st) {
    // Drops the pooled connection first, so each timed call dials and authenticates again.
    p.web.app().conns->Drop(h.ID);
    auto t0 = Clock::now();
    auto r = p.web.call("POST", "/api/connect", body);
    st.SetIterationTime(seconds(t0, Clock::now()));
    if (r.status != 200) st.SkipWithError(r.body.c_str());
  }
}
BENCHMARK(BM_ConnectFresh)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ConnectOpenSSH(benchmark::State& st) {
  // The time includes starting the ssh process as well as the handshake.
  std::string cmd = peer().ssh("") + " true";
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto [status, out] = runShell(cmd);
    st.SetIterationTime(seconds(t0, Clock::now()));
    if (status != 0) st.SkipWithError(out.c_str());
  }
}
BENCHMARK(BM_ConnectOpenSSH)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// "/api/exec" of `true` on n pooled servers, each under its own address text.
void BM_ExecOnMany(benchmark::State& st) {
  Peer& p = peer();
  int n = int(st.range(0));
  json::array ids;
  for (int i = 0; i < n; i++) ids.push_back(json::string(p.nthHost(i).ID));
  std::string body = json::serialize(json::object{{"host_ids", ids}, {"command", "true"}});
  long before = rssKiB();
  // An untimed warm-up call that opens and pools a connection to each host; the memory difference
  // is what those connections add.
  p.web.call("POST", "/api/exec", body);  // dials and pools every server
  st.counters["rss_added_kib"] = double(rssKiB() - before);
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto r = p.web.call("POST", "/api/exec", body);
    st.SetIterationTime(seconds(t0, Clock::now()));
    // A "code" of -1 anywhere in the answer counts as a failed run on some host.
    if (r.status != 200 || r.body.find("\"code\":-1") != std::string::npos)
      st.SkipWithError(r.body.c_str());
  }
}
BENCHMARK(BM_ExecOnMany)
    ->Arg(1)
    ->Arg(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Base64 makes the 256 MiB of random bytes about a third larger, plus line breaks, before it
// reaches the terminal.
const std::string kFlood = "head -c 256M /dev/urandom | base64 | cat";

void BM_TermThroughput(benchmark::State& st) {
  Peer& p = peer();
  Host h = p.host("127.0.0.1");
  std::string target = "/ws/term?host=" + h.ID + "&t=" + p.web.app().token;
  for (auto _ : st) {
    WsClient ws;
    auto t0 = Clock::now();
    if (ws.open(p.web.address(), target) != 101) return st.SkipWithError("no terminal");
    // stty -echo keeps the typed command out of the count, "exit" ends the session, and "\r" acts
    // as Enter.
    ws.sendText("stty -echo; " + kFlood + "; exit\r");
    size_t bytes = 0;
    while (auto m = ws.read()) {
      // The closed control message ends the stream; all other frames, text or binary, count toward
      // the bytes.
      if (!m->binary && m->data == R"({"type":"closed"})") break;
      bytes += m->data.size();
    }
    st.SetIterationTime(seconds(t0, Clock::now()));
    st.SetBytesProcessed(st.bytes_processed() + int64_t(bytes));
  }
}
BENCHMARK(BM_TermThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TermThroughputOpenSSH(benchmark::State& st) {
  // The flood is quoted so that it runs on the server, while wc -c counts locally what came
  // through the terminal.
  std::string cmd = peer().ssh("-tt") + " " + shellQuote(kFlood) + " | wc -c";
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto [status, out] = runShell(cmd);
    st.SetIterationTime(seconds(t0, Clock::now()));
    if (status != 0) return st.SkipWithError("ssh failed");
    // std::stoll skips the leading spaces that wc may print.
    st.SetBytesProcessed(st.bytes_processed() + std::stoll(out));
  }
}
BENCHMARK(BM_TermThroughputOpenSSH)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One keystroke into bash's line editor and its echo back, alternating a
// letter and a backspace so that the line stays short.
template <class Send, class Await>
void typeAndWait(benchmark::State& st, Send send, Await await) {
  int i = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    // Even iterations send "x" and odd ones send DEL (0x7f), so the line goes back to empty every
    // two keys.
    send(i++ % 2 ? std::string("\x7f") : std::string("x"));
    if (!await()) return st.SkipWithError("no echo");
    st.SetIterationTime(seconds(t0, Clock::now()));
  }
}

void BM_EchoLatency(benchmark::State& st) {
  Peer& p = peer();
  Host h = p.host("127.0.0.1");
  WsClient ws;
  if (ws.open(p.web.address(), "/ws/term?host=" + h.ID + "&t=" + p.web.app().token) != 101)
    return st.SkipWithError("no terminal");
  // The prompt is set, the code waits for it, pauses 300 ms for late output, then sends an empty
  // line and waits again, so the timed loop starts with nothing pending.
  ws.sendText("PS1='ready> '\r");
  ws.readUntil("ready> ");
  std::this_thread::sleep_for(300ms);
  ws.sendText("\r");
  ws.readUntil("ready> ");
  // Any message that arrives counts as the echo of the key.
  typeAndWait(
      st, [&](const std::string& k) { ws.sendBinary(k); }, [&] { return ws.read().has_value(); });
}
BENCHMARK(BM_EchoLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

// ssh -tt with its standard input and output on pipes.
struct SshTty {
  pid_t pid = -1;
  int in = -1, out = -1;
  // Pipe a carries the parent's writes to the child's standard input; pipe b carries the child's
  // output and errors back.
  explicit SshTty(const std::string& cmd) {
    int a[2], b[2];
    // If either pipe fails, pid and both descriptors stay -1.
    if (pipe(a) || pipe(b)) return;
    pid = fork();
    if (pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      dup2(b[1], 2);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      // Reached only if exec fails; _exit skips the parent's atexit handlers in the child.
      _exit(127);
    }
    // The parent closes the child's ends, so it sees end of file once the child exits.
    close(a[0]);
    close(b[1]);
    in = a[1];
    out = b[0];
  }
  ~SshTty() {
    close(in);
    close(out);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  void send(const std::string& s) { [[maybe_unused]] auto n = write(in, s.data(), s.size()); }
  // Waits up to ms for the first data, then sets ms to 0 and only drains what is already there.
  std::string readFor(int ms) {
    std::string got;
    pollfd pf{out, POLLIN, 0};
    while (poll(&pf, 1, ms) > 0) {
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
      ms = 0;
    }
    return got;
  }
};

void BM_EchoLatencyOpenSSH(benchmark::State& st) {
  SshTty ssh(peer().ssh("-tt"));
  ssh.send("PS1='ready> '\r");
  std::string seen;
  // Tries for up to 100 reads of 100 ms each, about 10 s, to see the prompt.
  for (int i = 0; i < 100 && seen.find("ready> ") == std::string::npos; i++)
    seen += ssh.readFor(100);
  std::this_thread::sleep_for(300ms);
  ssh.readFor(100);
  typeAndWait(
      st, [&](const std::string& k) { ssh.send(k); },
      [&] {
        char buf[4096];
        // A blocking read; any bytes at all count as the echo.
        return read(ssh.out, buf, sizeof buf) > 0;
      });
}
BENCHMARK(BM_EchoLatencyOpenSSH)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

// Remembers each benchmark's time per iteration and throughput for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      // Cuts the name at "/iterations", so "BM_ExecOnMany/50/iterations:20/manual_time" becomes
      // "BM_ExecOnMany/50", the key that printRatios looks up.
      name = name.substr(0, name.find("/iterations"));
      time[name] = r.GetAdjustedRealTime();
      // The throughput set through SetBytesProcessed appears as the "bytes_per_second" counter.
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end())
        rate[name] = it->second;
    }
  }
  void printRatios() {
    auto show = [](const char* what, double v) {
      // A benchmark that did not run reads as 0 from the map, giving an infinite or NaN ratio, and
      // that line is skipped.
      if (std::isfinite(v) && v > 0) std::printf("%-58s %8.2f\n", what, v);
    };
    std::printf("\nratios (same run):\n");
    show("fresh connect: /api/connect time / ssh true time",
         time["BM_ConnectFresh"] / time["BM_ConnectOpenSSH"]);
    show("/api/exec true: 50 servers time / 1 server time",
         time["BM_ExecOnMany/50"] / time["BM_ExecOnMany/1"]);
    show("terminal throughput: bridge / ssh -tt",
         rate["BM_TermThroughput"] / rate["BM_TermThroughputOpenSSH"]);
    show("keystroke echo: bridge latency / ssh -tt latency",
         time["BM_EchoLatency"] / time["BM_EchoLatencyOpenSSH"]);
  }
  std::map<std::string, double> time, rate;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The custom reporter records every run, so the ratios can be printed after all benchmarks
  // finish.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
}
