// Reading of each probe section on small fixtures, and the number rules they share.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/parse.h"

namespace {

using metrics::Reading;
// The int64 limits that out-of-range numbers saturate to.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Mount points of the kept disks, in the order the reader kept them.
std::vector<std::string> mounts(const Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& d : s.Disks) out.push_back(d.Mount);
  return out;
}

// atoi64 accepts only an optional sign and decimal digits inside whitespace. Any other character,
// empty text or a lone sign gives 0. Too many digits saturate at the limit of their sign, but an
// overflowing run followed by a non-digit still gives 0.
TEST(MetricsNumbers, IntegerReading) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"42", 42},
      {" \t-7\r\n", -7},
      {"+5", 5},
      {"", 0},
      {"   ", 0},
      {"-", 0},
      {"12a", 0},
      {"1 2", 0},
      {"1.5", 0},
      {"0x10", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-99999999999999999999999", kMin},
      {"99999999999999999999999x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::atoi64(c.text), c.want) << '"' << c.text << '"';
}

// atof accepts decimals with or without digits on one side of the point, and exponents. It gives 0
// for partial forms, a comma, infinities, NaN, hex floats and exponents out of range either way,
// so 1e-999 gives 0.
TEST(MetricsNumbers, DecimalReading) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"0.75", 0.75},   {" 12345.99\n", 12345.99},
      {"1e3", 1000},    {"-2.5E-1", -0.25},
      {".5", 0.5},      {"5.", 5},
      {"+1", 1},        {"", 0},
      {".", 0},         {"e5", 0},
      {"1e", 0},        {"1e+", 0},
      {"1,5", 0},       {"inf", 0},
      {"-Infinity", 0}, {"nan", 0},
      {"0x1p3", 0},     {"1e999", 0},
      {"-1e999", 0},    {"1e-999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::atof(c.text), c.want) << '"' << c.text << '"';
}

// splitFields clears the vector first, so "stale" is gone. It splits only on spaces, tabs and
// carriage returns, so a vertical tab becomes a field of its own, and input of separators only
// leaves the vector empty.
TEST(MetricsNumbers, FieldsSplitOnSpacesTabsAndCarriageReturns) {
  std::vector<std::string_view> f{"stale"};
  metrics::splitFields(" a\t\tb\r c \v d\r", f);
  EXPECT_EQ(f, (std::vector<std::string_view>{"a", "b", "c", "\v", "d"}));
  metrics::splitFields(" \t\r", f);
  EXPECT_TRUE(f.empty());
}

TEST(MetricsDisks, WholeDiskNames) {
  // The listed whole-disk names count, while partitions, dm-0, loop0, md0, sr0, zram0, a bare
  // prefix and an empty name do not. vd1 shows that a digit right after vd is not a disk.
  for (const char* name : {"sda", "sdaa", "vda", "xvdb", "hdc", "nvme0n1", "mmcblk0"})
    EXPECT_TRUE(metrics::isWholeDisk(name)) << name;
  for (const char* name : {"sda1", "xvda1", "nvme0n1p2", "mmcblk0p1", "dm-0", "loop0", "md0", "sr0",
                           "sd", "zram0", "", "vd1"})
    EXPECT_FALSE(metrics::isWholeDisk(name)) << name;
}

// Each case feeds a small output and checks what the sections gave.
struct SectionCase {
  const char* name;
  std::string output;
  // check receives the Reading that metrics::read returns for output and makes its own assertions.
  std::function<void(const Reading&)> check;
};

const SectionCase kSectionCases[] = {
    {"spaces around a section name", "@@ STAT \ncpu 1 2 3 4\n  16\r",
     [](const Reading& r) {
       // Spaces around the section name are dropped. The four cpu counters sum to total 10, and
       // the next line, even with trailing spaces and a CR, is the core count.
       EXPECT_TRUE(r.hasStat);
       EXPECT_EQ(r.counters.total, 10);
       EXPECT_EQ(r.sample.Cores, 16);
     }},
    {"a repeated section starts afresh",
     "@@STAT\ncpu 1 1 1 1\n8\n@@MEM\n@@STAT\ncpu 100 0 50 800 50 0 0 0 7 9",
     [](const Reading& r) {
       // The second STAT section replaces the first, so Cores falls to 0 because no core line
       // follows. Only the first eight of the ten counters add up: 100+0+50+800+50 = 1000. Idle is
       // the fourth plus the fifth: 800+50 = 850.
       EXPECT_EQ(r.counters.total, 1000);  // the guest counters are not added
       EXPECT_EQ(r.counters.idle, 850);
       EXPECT_EQ(r.sample.Cores, 0);
     }},
    {"lines outside a named section are dropped",
     "stray\n@@INFO\nweb1\n@@\nstray2\n@@  \t\nstray3\n@@SVC\nx.service",
     [](const Reading& r) {
       // Lines before any section, under a bare @@, or under a name of only whitespace are
       // dropped. Only the INFO host line and the SVC unit reach the sample.
       EXPECT_FALSE(r.hasStat);
       EXPECT_EQ(r.sample.Hostname, "web1");
       EXPECT_EQ(r.sample.OS, "");
       EXPECT_EQ(r.sample.Failed, (List<std::string>{"x.service"}));
     }},
    {"CRLF output and short CPU lines", "@@STAT\r\ncpu\t10\t20\r\n2\r\n",
     [](const Reading& r) {
       // A cpu line with two counters gives total 10+20 = 30 and idle 0. Tabs and CRLF endings are
       // read like spaces and LF.
       EXPECT_EQ(r.counters.total, 30);
       EXPECT_EQ(r.counters.idle, 0);
       EXPECT_EQ(r.sample.Cores, 2);
     }},
    {"an empty CPU line", "@@STAT\n\n4",
     [](const Reading& r) {
       // An empty cpu line gives total 0, but the core line after it still counts.
       EXPECT_EQ(r.counters.total, 0);
       EXPECT_EQ(r.sample.Cores, 4);
     }},
    {"memory in use and swap",
     "@@MEM\nMemTotal:       1000 kB\nMemAvailable:    250 kB\nSwapTotal: 2000 kB\n"
     "SwapFree: 9 kB\nSwapFree: 500 kB\nBogus\n",
     [](const Reading& r) {
       // Values are in kB and become bytes: 1000 kB is 1024000. Used is total minus available,
       // 1000−250 = 750 kB = 768000 bytes, which is 75%.
       EXPECT_EQ(r.sample.MemTotal, 1024000);
       EXPECT_EQ(r.sample.MemUsed, 768000);
       EXPECT_DOUBLE_EQ(r.sample.MemPct, 75);
       // Swap use is (2000−500)/2000 = 75%. The line without a colon is ignored.
       EXPECT_DOUBLE_EQ(r.sample.SwapPct, 75);  // the later SwapFree line wins
     }},
    {"no swap and no available memory", "@@MEM\nMemTotal: 1000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB",
     [](const Reading& r) {
       // Without MemAvailable, all memory counts as used. A swap total of 0 gives 0% instead of
       // dividing by zero.
       EXPECT_EQ(r.sample.MemUsed, 1024000);
       EXPECT_DOUBLE_EQ(r.sample.MemPct, 100);
       EXPECT_EQ(r.sample.SwapPct, 0);
     }},
    {"load averages", "@@LOAD\n0.50 1.25 2.00 3/120 999",
     [](const Reading& r) {
       // Only the first three fields are averages. The run-queue field and the last one are
       // ignored.
       EXPECT_EQ(r.sample.Load, (std::vector<double>{0.5, 1.25, 2}));
     }},
    {"a short load line", "@@LOAD\n0.3",
     [](const Reading& r) {
       // Missing averages are filled with 0 up to three entries.
       EXPECT_EQ(r.sample.Load, (std::vector<double>{0.3, 0, 0}));
     }},
    {"uptime is cut to whole seconds", "@@UP\n12345.99 500.10",
     [](const Reading& r) { EXPECT_EQ(r.sample.Uptime, 12345); }},
    {"an empty uptime section", "@@UP", [](const Reading& r) { EXPECT_EQ(r.sample.Uptime, 0); }},
    {"uptime beyond the integer range", "@@UP\n1e30",
     [](const Reading& r) { EXPECT_EQ(r.sample.Uptime, kMax); }},
    {"counted network interfaces",
     "@@NET\nInter-|   Receive                            |  Transmit\n"
     " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
     "    lo: 1000000 1 0 0 0 0 0 0 1000000 1 0 0 0 0 0 0\n"
     "veth12ab: 1000000 1 0 0 0 0 0 0 1000000 1 0 0 0 0 0 0\n"
     "docker0: 1000000 1 0 0 0 0 0 0 1000000 1 0 0 0 0 0 0\n"
     "br-1a2b: 1000000 1 0 0 0 0 0 0 1000000 1 0 0 0 0 0 0\n"
     "  eth0: 100 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
     "ens3:200 1 0 0 0 0 0 0 2 1 0 0 0 0 0 0\n"
     " wlan0: 400 1 0 0 0 0 0 0 4 1 0 0 0 0 0 0\n"
     "   lo0: 800 1 0 0 0 0 0 0 8 1 0 0 0 0 0 0\n"
     "  eth9: 5000 1 0 0 0 0 0 0\n",
     [](const Reading& r) {
       // The headings and the lo, veth, docker0 and br- lines are not counted. eth0, ens3 (joined
       // to its numbers by the colon), wlan0 and lo0 give rx 100+200+400+800 = 1500 and tx 1+2+4+8
       // = 15. eth9 has no transmit column and adds nothing, not even its receive bytes.
       EXPECT_EQ(r.counters.rx, 1500);
       EXPECT_EQ(r.counters.tx, 15);
     }},
    {"whole-disk counters",
     "@@IO\n   8       0 sda 10 0 3 0 20 0 7 0 0 0 0\n"
     "   8       1 sda1 10 0 1000 0 20 0 1000 0 0 0 0\n"
     " 259       0 nvme0n1 1 0 5 0 1 0\n"
     " 259       0 nvme0n1 1 0 5 0 1 0 11 0 0\n"
     " 253       0 dm-0 1 0 1000 0 1 0 1000 0 0 0\n"
     "   7       0 loop0 1 0 1000 0 1 0 1000 0 0 0\n",
     [](const Reading& r) {
       // Sector counts become bytes at 512 each. sda gives 3 read and 7 written sectors, and the
       // second nvme0n1 line gives 5 and 11. The first nvme0n1 line is too short and is skipped,
       // and sda1, dm-0 and loop0 are not whole disks.
       EXPECT_EQ(r.counters.rd, (3 + 5) * 512);
       EXPECT_EQ(r.counters.wr, (7 + 11) * 512);
     }},
    {"mounted file systems",
     "@@DISK\nFilesystem     1024-blocks     Used Available Capacity Mounted on\n"
     "/dev/sda1 999999 200 800 20% /\n"
     "/dev/sdb1 10 1 3 25% /mnt/my disk\n"
     "tmpfs 10 1 1 50% /run/user/1000\n"
     "/dev/loop1 10 1 1 50% /snap/core/1\n"
     "/dev/sda15 10 1 1 50% /boot/efi\n"
     "/dev/sda16 10 0 0 0% /boot\n"
     "/dev/sdc1 10 1 1 50%\n",
     [](const Reading& r) {
       // The heading, tmpfs, loop, /boot/efi and no-mount lines are left out. A mount path with a
       // space is kept whole.
       EXPECT_EQ(mounts(r.sample), (std::vector<std::string>{"/", "/mnt/my disk", "/boot"}));
       const Disk& root = r.sample.Disks[0];
       EXPECT_EQ(root.Used, 204800);
       // Used and available are 1 KiB blocks: 200 gives 204800, the total is (200+800)×1024 =
       // 1024000, and Pct is used over that total, 20%.
       EXPECT_EQ(root.Total, 1024000);  // used plus available, not the size column
       EXPECT_DOUBLE_EQ(root.Pct, 20);
       EXPECT_EQ(r.sample.Disks[2].Pct, 0);  // nothing to divide by
     }},
    {"busiest processes",
     "@@PS\n  PID COMMAND         %CPU %MEM\n    1 systemd          0.5  0.1\n"
     " 4242 ps               3.0  0.0\n 4243 head             0.0  0.0\n"
     "  777 Web Content     12.5  3.0\n  888 short 1\n",
     [](const Reading& r) {
       // The heading line is skipped. The ps and head rows are left out, and the row with three
       // fields is dropped.
       ASSERT_EQ(r.sample.Procs.size(), 2u);
       const ProcRow& a = r.sample.Procs[0];
       EXPECT_EQ(a.PID, "1");
       EXPECT_EQ(a.Name, "systemd");
       EXPECT_DOUBLE_EQ(a.CPU, 0.5);
       EXPECT_DOUBLE_EQ(a.Mem, 0.1);
       // A name with a space shifts the figures, and the row still counts.
       const ProcRow& b = r.sample.Procs[1];
       EXPECT_EQ(b.Name, "Web");
       EXPECT_EQ(b.CPU, 0);
       EXPECT_DOUBLE_EQ(b.Mem, 12.5);
     }},
    {"the heading line is skipped whatever it holds", "@@PS\n9 first 1 1\n10 second 2 2",
     [](const Reading& r) {
       // The first line is dropped as a heading even when it looks like a row, so only PID 10
       // remains.
       ASSERT_EQ(r.sample.Procs.size(), 1u);
       EXPECT_EQ(r.sample.Procs[0].PID, "10");
     }},
    {"system information",
     "@@INFO\n  web1 \n\n6.1.0-18-amd64\r\nx86_64\n Intel(R) Xeon(R) CPU @ 2.20GHz\nextra",
     [](const Reading& r) {
       // Lines are taken by position after trimming: hostname, OS, kernel, arch, CPU model. The
       // blank second line leaves OS empty, the CR after the kernel is dropped, and lines past the
       // fifth are ignored.
       EXPECT_EQ(r.sample.Hostname, "web1");
       EXPECT_EQ(r.sample.OS, "");
       EXPECT_EQ(r.sample.Kernel, "6.1.0-18-amd64");
       EXPECT_EQ(r.sample.Arch, "x86_64");
       EXPECT_EQ(r.sample.CPUModel, "Intel(R) Xeon(R) CPU @ 2.20GHz");
     }},
    {"failed units",
     "@@SVC\nnginx.service loaded failed failed A web server\n\n \t\n  cron.service x\n",
     [](const Reading& r) {
       // Each non-blank line gives its first field. Empty and whitespace-only lines add nothing.
       EXPECT_EQ(r.sample.Failed, (List<std::string>{"nginx.service", "cron.service"}));
     }},
    {"containers", "@@DOCKER\nweb|Up 2 hours|nginx:latest\nhalf|Exited (0)\n db | Up |pg:16 |x\n",
     [](const Reading& r) {
       // Lines split on | into name, status and image. A line with fewer than three parts is
       // dropped, and parts after the third are ignored.
       ASSERT_EQ(r.sample.Containers.size(), 2u);
       const ContainerRow& a = r.sample.Containers[0];
       EXPECT_EQ(a.Name, "web");
       EXPECT_EQ(a.Status, "Up 2 hours");
       EXPECT_EQ(a.Image, "nginx:latest");
       const ContainerRow& b = r.sample.Containers[1];
       EXPECT_EQ(b.Name, " db ");  // parts are kept as they are
       EXPECT_EQ(b.Status, " Up ");
       EXPECT_EQ(b.Image, "pg:16 ");
     }},
    {"nothing at all", "",
     [](const Reading& r) {
       EXPECT_FALSE(r.hasStat);
       // Empty output leaves counters and memory at 0 and Load at three zeros, and marks each list
       // nil, which the answer writes as null.
       EXPECT_EQ(r.counters.total, 0);
       EXPECT_EQ(r.sample.MemTotal, 0);
       EXPECT_EQ(r.sample.Load, (std::vector<double>{0, 0, 0}));
       EXPECT_TRUE(r.sample.Disks.nil && r.sample.Procs.nil && r.sample.Failed.nil &&
                   r.sample.Containers.nil);
     }},
    {"error lines of a server without /proc",
     "@@STAT\nhead: cannot open '/proc/stat' for reading: No such file or directory\n"
     "grep: /proc/stat: No such file or directory\n@@MEM\ngrep: /proc/meminfo: No such file\n"
     "@@LOAD\ncat: /proc/loadavg: No such file or directory\n@@UP\ncat: /proc/uptime: No\n"
     "@@NET\ncat: /proc/net/dev: No such file or directory\n@@IO\ncat: /proc/diskstats: x\n@@END",
     [](const Reading& r) {
       // Error messages in place of file contents read as zeros rather than failing the reading.
       EXPECT_EQ(r.counters.total, 0);
       EXPECT_EQ(r.counters.rx, 0);
       EXPECT_EQ(r.sample.Cores, 0);
       EXPECT_EQ(r.sample.MemTotal, 0);
       EXPECT_EQ(r.sample.Load, (std::vector<double>{0, 0, 0}));
       EXPECT_EQ(r.sample.Uptime, 0);
     }},
    {"numbers that do not fit saturate",
     "@@STAT\ncpu 9223372036854775807 9223372036854775807 1 9223372036854775807 5\n"
     "@@MEM\nMemTotal: 99999999999999999999 kB\nMemAvailable: -9223372036854775808 kB\n"
     "SwapTotal: 9223372036854775807 kB\nSwapFree: -9223372036854775807 kB\n"
     "@@LOAD\n1e999 nan -inf\n"
     "@@NET\neth0: 9223372036854775807 0 0 0 0 0 0 0 1\neth1: 1 0 0 0 0 0 0 0 1\n"
     "@@IO\n8 0 sda 0 0 99999999999999999 0 0 0 -99999999999999999 0\n"
     "@@DISK\nfs 1 9223372036854775807 9223372036854775807 1% /x\n",
     [](const Reading& r) {
       // Sums saturate. The cpu total of kMax, kMax, 1, kMax and 5 stays kMax, and idle, kMax plus
       // 5, stays kMax too.
       EXPECT_EQ(r.counters.total, kMax);
       EXPECT_EQ(r.counters.idle, kMax);
       EXPECT_EQ(r.sample.MemTotal, kMax);
       // MemTotal saturates. Used, total minus a kMin available, saturates as well, so MemPct is
       // 100.
       EXPECT_EQ(r.sample.MemUsed, kMax);
       EXPECT_DOUBLE_EQ(r.sample.MemPct, 100);
       EXPECT_TRUE(std::isfinite(r.sample.SwapPct));
       // 1e999, nan and -inf all read as 0.
       EXPECT_EQ(r.sample.Load, (std::vector<double>{0, 0, 0}));
       // kMax plus eth1's 1 stays kMax. The read sectors times 512 saturate to kMax, and the
       // negative written count saturates to kMin.
       EXPECT_EQ(r.counters.rx, kMax);
       EXPECT_EQ(r.counters.rd, kMax);
       EXPECT_EQ(r.counters.wr, kMin);
       ASSERT_EQ(r.sample.Disks.size(), 1u);
       EXPECT_EQ(r.sample.Disks[0].Total, kMax);
       // Used plus available saturates to kMax, so Pct is kMax/kMax = 100 and the 1% column is not
       // used.
       EXPECT_DOUBLE_EQ(r.sample.Disks[0].Pct, 100);
     }},
};

TEST(MetricsSections, ReadEachSection) {
  for (const auto& c : kSectionCases) {
    // Labels any failure with the case name.
    SCOPED_TRACE(c.name);
    c.check(metrics::read(c.output));
  }
}

// The realistic output the benchmark parses: a database server with LVM, RAID,
// snaps, containers and failed units.
TEST(MetricsSections, RealisticServer) {
  // The source-folder macro must expand to a string literal, because it is joined to the path by
  // adjacent-literal concatenation.
  std::ifstream in(NIMBREL_SOURCE_DIR "/bench/data/probe_output.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A file that failed to open gives empty text, so the test stops here instead of checking an
  // empty reading.
  ASSERT_FALSE(text.str().empty());
  Reading r = metrics::read(text.str());

  EXPECT_EQ(r.sample.Cores, 8);
  EXPECT_EQ(r.sample.MemTotal, int64_t(32781456) * 1024);
  EXPECT_EQ(r.sample.Hostname, "db-prod-01");
  EXPECT_EQ(r.sample.CPUModel, "AMD EPYC 7543P 32-Core Processor");
  // The disk filters applied to a full df listing, including a mount with a space.
  EXPECT_EQ(mounts(r.sample), (std::vector<std::string>{"/", "/srv/data", "/home", "/var",
                                                        "/mnt/backup disk", "/raid"}));
  std::vector<std::string> procs;
  for (const auto& p : r.sample.Procs) procs.push_back(p.Name);
  // Process names in the order the PS section lists them, after the reader's filtering.
  EXPECT_EQ(procs, (std::vector<std::string>{"postgres", "java", "dockerd", "nginx", "systemd",
                                             "containerd"}));
  EXPECT_EQ(r.sample.Failed, (List<std::string>{"certbot.service", "snapd.seeded.service"}));
  ASSERT_EQ(r.sample.Containers.size(), 10u);
  EXPECT_EQ(r.sample.Containers[1].Status, "Up 2 hours (healthy)");
  // The listing's whole-disk lines must add some read bytes.
  EXPECT_GT(r.counters.rd, 0);
}

}  // namespace
