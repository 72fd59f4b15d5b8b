// The probe script itself, and its real output on this Linux machine.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/probe.h"
#include "store/json_codec.h"
#include "tests/support/process.h"

namespace {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

TEST(MetricsProbe, ScriptIsTheFixedText) {
  EXPECT_EQ(probeScript.size(), 781u);
  EXPECT_EQ(std::count(probeScript.begin(), probeScript.end(), '\n'), 12);
  EXPECT_TRUE(probeScript.ends_with("\necho '@@END'"));
  EXPECT_EQ(sha256Hex(probeScript),
            "e4a9188250d8cefa1194bc4e1bd6c4e47d2828f20cce89e8945381e418ef0221");
}

// The probe's output from this machine's /bin/sh, trailing line feeds removed
// as a server's command output is.
std::string runLocally() {
  std::string out = runShell(std::string(probeScript)).second;
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

int64_t memTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string name;
  int64_t kb = 0;
  while (in >> name >> kb) {
    if (name == "MemTotal:") return kb * 1024;
    in.ignore(1 << 10, '\n');
  }
  return -1;
}

// The file system type of "/" as the kernel lists it (the last mount wins).
std::string rootType() {
  std::ifstream in("/proc/self/mounts");
  std::string line, type;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string dev, mount, t;
    if (f >> dev >> mount >> t && mount == "/") type = t;
  }
  return type;
}

TEST(MetricsProbe, RealOutputOfThisMachine) {
  std::string out = runLocally();
  ASSERT_TRUE(out.ends_with("@@END")) << out;
  Metrics m;
  Snapshot s = m.Parse("local", out);

  EXPECT_EQ(s.Cores, sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(s.MemTotal, memTotalBytes());
  EXPECT_GT(s.MemUsed, 0);
  EXPECT_LT(s.MemUsed, s.MemTotal);
  EXPECT_GT(s.Uptime, 0);
  EXPECT_EQ(s.Load.size(), 3u);

  char host[256] = {};
  gethostname(host, sizeof host - 1);
  utsname u{};
  uname(&u);
  EXPECT_EQ(s.Hostname, host);
  EXPECT_EQ(s.Kernel, u.release);
  EXPECT_EQ(s.Arch, u.machine);

  // The listing leaves out temporary and overlay file systems, also at "/".
  bool rootListed =
      std::any_of(s.Disks.begin(), s.Disks.end(), [](const Disk& d) { return d.Mount == "/"; });
  std::string type = rootType();
  bool rootShown = type != "tmpfs" && type != "devtmpfs" && type != "overlay" && type != "squashfs";
  EXPECT_EQ(rootListed, rootShown) << "root file system type " << type;
  for (const Disk& d : s.Disks) {
    EXPECT_GE(d.Total, d.Used) << d.Mount;
    EXPECT_TRUE(d.Pct >= 0 && d.Pct <= 100) << d.Mount;
  }

  ASSERT_FALSE(s.Procs.empty());
  EXPECT_LE(s.Procs.size(), 8u);
  for (const ProcRow& p : s.Procs) {
    EXPECT_NE(p.PID, "PID");
    EXPECT_TRUE(p.Name != "ps" && p.Name != "head") << p.Name;
    EXPECT_GT(std::atoll(p.PID.c_str()), 0) << p.PID;
  }

  // The whole sample is valid JSON.
  EXPECT_TRUE(codec::parseFirst(codec::encodeRecord(s)).has_value());
}

double processSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST(MetricsProbe, CpuShareUnderKnownLoad) {
  Metrics m;
  Snapshot before = m.Parse("local", runLocally());
  EXPECT_EQ(before.CPU, 0);

  // A spinning thread per CPU for two seconds. The machine's share of time
  // not idle is at least the share this process alone used, whatever else
  // runs and however many CPUs this process may really have.
  long n = std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN));
  auto wall0 = std::chrono::steady_clock::now();
  double cpu0 = processSeconds();
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (long i = 0; i < n; ++i)
    spinners.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double ours =
      (processSeconds() - cpu0) /
      (std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count() * n) * 100;
  Snapshot during = m.Parse("local", runLocally());
  stop = true;
  for (auto& t : spinners) t.join();

  ASSERT_GT(ours, 1);
  EXPECT_GT(during.CPU, 0.8 * ours);
  EXPECT_LE(during.CPU, 100);
  for (double r : {during.RxRate, during.TxRate, during.ReadRate, during.WriteRate})
    EXPECT_TRUE(std::isfinite(r) && r >= 0);
}

}  // namespace
