/*
 * Turns the probe's text into a Reading without ever failing. Sections first cuts the output into
 * named lists of string_views that point into it, so the output must outlive them. read() then
 * hands each list to its own reader. Readers put values shown as they are into the Snapshot, and
 * cumulative kernel figures into Counters, which Metrics later turns into CPU share and rates.
 * Every number goes through atoi64 or atof, which give 0 for anything unreadable, and sums and
 * unit conversions stop at the 64-bit limits. One field buffer is shared by all readers, and
 * splitFields clears it on each call.
 */
#include "metrics/parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace metrics {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Counters come from another machine and may be anything: arithmetic on them
// saturates instead of overflowing.
int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  // Overflow needs both operands of one sign, so b's sign tells which limit was passed: kMax + 1
  // gives kMax.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
int64_t subSat(int64_t a, int64_t b) {
  int64_t r;
  // Subtracting overflows upward only when b is negative: 0 − kMin gives kMax, while kMin − 1
  // gives kMin.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}
int64_t mulSat(int64_t a, int64_t b) {
  int64_t r;
  // The true product is negative exactly when the signs differ, and overflow rules out a zero
  // operand, so this picks the limit on the right side.
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
  return r;
}

bool isSpace(char c) {
  // Space, plus tab through carriage return: the set std::isspace uses in the C locale, without
  // depending on the current locale.
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The whole part of a finite number, cut toward zero, within the 64-bit range.
int64_t wholePart(double d) {
  // 9223372036854775808.0 is 2^63, which a double holds exactly while the int64 maximum is not
  // representable, so any double passing these tests converts without undefined behavior; callers
  // pass atof results, which are finite.
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

// The output cut into sections: each "@@NAME" line opens one, and a later line
// of the same name starts it afresh.
class Sections {
 public:
  // Lines before the first header, or after a header whose trimmed name is empty, belong to no
  // section and are dropped. Output ending in a newline adds one empty last line to the open
  // section, which the readers skip or never reach.
  explicit Sections(std::string_view output) {
    Lines* current = nullptr;
    size_t start = 0;
    while (true) {
      size_t end = output.find('\n', start);
      std::string_view line = output.substr(
          start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Any line beginning with @@ is a header; the probe's closing @@END opens a section no
      // reader asks for, so whatever follows it is ignored.
      if (line.starts_with("@@")) {
        std::string_view name = trim(line.substr(2));
        current = name.empty() ? nullptr : &open(name);
      } else if (current) {
        current->push_back(line);
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  // The lines of a section; none when the output lacks it.
  const std::vector<std::string_view>& operator[](std::string_view name) const {
    for (const auto& [n, lines] : all_)
      if (n == name) return lines;
    return none_;
  }
  bool has(std::string_view name) const {
    for (const auto& s : all_)
      if (s.first == name) return true;
    return false;
  }

 private:
  using Lines = std::vector<std::string_view>;
  Lines& open(std::string_view name) {
    for (auto& [n, lines] : all_)
      if (n == name) {
        lines.clear();
        return lines;
      }
    return all_.emplace_back(name, Lines{}).second;
  }

  // Few sections, so a list searched in order beats a map. Elements move when
  // the list grows, hence `current` is taken again after each open().
  std::vector<std::pair<std::string_view, Lines>> all_;
  // Always empty, so a missing section reads as no lines and its reader does nothing.
  Lines none_;
};

// The first line is the aggregate cpu row: f[0] is the label, fields 1 to 8 are user, nice,
// system, idle, iowait, irq, softirq and steal, and fields 4 and 5 form the idle count. For "cpu
// 100 0 50 800 50 0 0 0", total is 1000 and idle 850; later fields are not added.
void readStat(const std::vector<std::string_view>& lines, Reading& r,
              std::vector<std::string_view>& f) {
  if (lines.empty()) return;
  splitFields(lines[0], f);
  for (size_t i = 1; i < f.size() && i <= 8; ++i) {
    int64_t v = atoi64(f[i]);
    r.counters.total = addSat(r.counters.total, v);
    if (i == 4 || i == 5) r.counters.idle = addSat(r.counters.idle, v);
  }
  // The second line is grep -c's count of per-CPU rows; an unreadable count gives 0 cores.
  if (lines.size() > 1) r.sample.Cores = atoi64(lines[1]);
}

// /proc/meminfo gives kB, turned into bytes by 1024. For MemTotal 8000000 and MemAvailable
// 2000000, used is 6144000000 bytes and MemPct 75. A missing MemAvailable leaves available 0, so
// used equals total; if a name repeats, its last line wins.
void readMem(const std::vector<std::string_view>& lines, Snapshot& s,
             std::vector<std::string_view>& f) {
  int64_t total = 0, available = 0, swapTotal = 0, swapFree = 0;
  for (auto line : lines) {
    splitFields(line, f);
    if (f.size() < 2) continue;
    std::string_view name = f[0];
    if (name.ends_with(':')) name.remove_suffix(1);
    int64_t bytes = mulSat(atoi64(f[1]), 1024);
    if (name == "MemTotal")
      total = bytes;
    else if (name == "MemAvailable")
      available = bytes;
    else if (name == "SwapTotal")
      swapTotal = bytes;
    else if (name == "SwapFree")
      swapFree = bytes;
  }
  s.MemTotal = total;
  s.MemUsed = subSat(total, available);
  if (total > 0) s.MemPct = 100.0 * double(s.MemUsed) / double(total);
  // SwapPct stays 0 on a server without swap, where SwapTotal is 0.
  if (swapTotal > 0) s.SwapPct = double(subSat(swapTotal, swapFree)) * 100.0 / double(swapTotal);
}

void readLoad(const std::vector<std::string_view>& lines, Snapshot& s,
              std::vector<std::string_view>& f) {
  if (lines.empty()) return;
  splitFields(lines[0], f);
  // Load always has three slots, so i < 3 keeps the writes in range; the later fields of
  // /proc/loadavg are ignored.
  for (size_t i = 0; i < f.size() && i < 3; ++i) s.Load[i] = atof(f[i]);
}

void readUptime(const std::vector<std::string_view>& lines, Snapshot& s,
                std::vector<std::string_view>& f) {
  // An absent or blank line reads as 0, as if " 0" followed it.
  if (lines.empty()) return;
  splitFields(lines[0], f);
  // /proc/uptime gives seconds with a fraction: 12345.67 becomes 12345.
  if (!f.empty()) s.Uptime = wholePart(atof(f[0]));
}

bool countedInterface(std::string_view name) {
  return name != "lo" && !name.starts_with("veth") && !name.starts_with("docker") &&
         !name.starts_with("br-");
}

void readNet(const std::vector<std::string_view>& lines, Counters& c,
             std::vector<std::string_view>& f) {
  for (auto line : lines) {
    size_t colon = line.find(':');
    // /proc/net/dev pads interface names with spaces, hence the trim. Its two heading lines hold
    // no colon and are skipped, and splitting at the colon also reads "eth0:1234", where no space
    // follows.
    if (colon == std::string_view::npos || !countedInterface(trim(line.substr(0, colon)))) continue;
    splitFields(line.substr(colon + 1), f);
    // After the colon, receive bytes are field 0 and transmit bytes field 8, following the eight
    // receive columns.
    if (f.size() < 9) continue;
    c.rx = addSat(c.rx, atoi64(f[0]));
    c.tx = addSat(c.tx, atoi64(f[8]));
  }
}

void readIO(const std::vector<std::string_view>& lines, Counters& c,
            std::vector<std::string_view>& f) {
  for (auto line : lines) {
    splitFields(line, f);
    // In /proc/diskstats f[2] is the device, f[5] sectors read and f[9] sectors written, in
    // 512-byte units: 2048 sectors are 1048576 bytes. Partitions are skipped, so their sectors are
    // not counted twice alongside the whole disk.
    if (f.size() < 10 || !isWholeDisk(f[2])) continue;
    c.rd = addSat(c.rd, mulSat(atoi64(f[5]), 512));
    c.wr = addSat(c.wr, mulSat(atoi64(f[9]), 512));
  }
}

bool shownMount(std::string_view mount) {
  return !mount.starts_with("/snap") && !mount.starts_with("/boot/efi") &&
         !mount.starts_with("/run");
}

void readDisks(const std::vector<std::string_view>& lines, Snapshot& s,
               std::vector<std::string_view>& f) {
  for (auto line : lines) {
    splitFields(line, f);
    // With -P each file system is one line of six columns; the heading line starts with
    // Filesystem.
    if (f.size() < 6 || f[0] == "Filesystem") continue;
    // A mount point with spaces spans several fields; they are joined again.
    std::string mount(f[5]);
    for (size_t i = 6; i < f.size(); ++i) (mount += ' ') += f[i];
    if (!shownMount(mount)) continue;
    int64_t used = atoi64(f[2]);
    // Total is used plus available, not the size column f[1]: for used 40 and available 60 KiB,
    // Pct is 40 even if df's size is larger.
    Disk d{std::move(mount), mulSat(used, 1024), mulSat(addSat(used, atoi64(f[3])), 1024)};
    if (d.Total > 0) d.Pct = 100.0 * double(d.Used) / double(d.Total);
    s.Disks.push_back(std::move(d));
  }
}

void readProcs(const std::vector<std::string_view>& lines, Snapshot& s,
               std::vector<std::string_view>& f) {
  // The first line is the listing's heading, whatever it holds.
  for (size_t i = 1; i < lines.size(); ++i) {
    splitFields(lines[i], f);
    // Leaves out the probe's own ps and head processes, and rows with too few fields.
    if (f.size() < 4 || f[1] == "ps" || f[1] == "head") continue;
    s.Procs.push_back(ProcRow{std::string(f[0]), std::string(f[1]), atof(f[2]), atof(f[3])});
  }
}

void readInfo(const std::vector<std::string_view>& lines, Snapshot& s) {
  // INFO lines are positional: hostname, PRETTY_NAME, kernel release, machine and CPU model, whose
  // leading space left by cut is trimmed.
  std::string* texts[] = {&s.Hostname, &s.OS, &s.Kernel, &s.Arch, &s.CPUModel};
  for (size_t i = 0; i < lines.size() && i < std::size(texts); ++i)
    texts[i]->assign(trim(lines[i]));
}

void readFailed(const std::vector<std::string_view>& lines, Snapshot& s,
                std::vector<std::string_view>& f) {
  for (auto line : lines) {
    splitFields(line, f);
    // Only the first field, the unit name, is kept; blank lines give no fields.
    if (!f.empty()) s.Failed.emplace_back(f[0]);
  }
}

void readContainers(const std::vector<std::string_view>& lines, Snapshot& s) {
  for (auto line : lines) {
    // Parts are taken as they are: names and images hold no bars, and a
    // status keeps its own spaces.
    size_t a = line.find('|');
    if (a == std::string_view::npos) continue;
    size_t b = line.find('|', a + 1);
    if (b == std::string_view::npos) continue;
    // The format has two bars, so c is normally npos; c − b − 1 is then huge, and substr clamps it
    // to the rest of the line, the image. Lines with fewer than two bars are dropped.
    size_t c = line.find('|', b + 1);
    s.Containers.push_back(ContainerRow{std::string(line.substr(0, a)),
                                        std::string(line.substr(a + 1, b - a - 1)),
                                        std::string(line.substr(b + 1, c - b - 1))});
  }
}

}  // namespace

// "99999999999999999999" gives kMax and "-9223372036854775809" kMin, but "99999999999999999999x"
// is 0 because the remaining characters are still checked; "12 kB", "+" and "" are all 0.
int64_t atoi64(std::string_view s) {
  s = trim(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return 0;
    // Accumulated on the side of the sign, so the most negative value fits.
    int digit = c - '0';
    if (__builtin_mul_overflow(v, 10, &v) ||
        __builtin_add_overflow(v, negative ? -digit : digit, &v)) {
      for (char rest : s)
        if (!isDigit(rest)) return 0;
      return negative ? kMin : kMax;
    }
  }
  return v;
}

double atof(std::string_view s) {
  s = trim(s);
  size_t i = 0;
  // The grammar is checked by hand because from_chars would also take inf and nan; ".5" and "5."
  // pass, while ".", "1e" and "1e5x" give 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return 0;
  }
  if (i != s.size()) return 0;
  // from_chars refuses a leading plus, so it is dropped; s is not empty because a digit was found.
  if (s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too small to tell from zero is zero; too large is no reading at all.
    return 0;
  }
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

void splitFields(std::string_view line, std::vector<std::string_view>& out) {
  // Cleared first because every reader passes the same buffer; a blank line leaves it empty.
  out.clear();
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i == line.size()) return;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    out.push_back(line.substr(start, i - start));
  }
}

// sda and xvdb are whole disks, sda1 has a digit after its prefix, and sd alone is too short;
// nvme0n1 and mmcblk0 have no 'p', while nvme0n1p1 does.
bool isWholeDisk(std::string_view name) {
  auto hasDigit = [](std::string_view s) {
    for (char c : s)
      if (isDigit(c)) return true;
    return false;
  };
  for (std::string_view prefix : {"sd", "vd", "xvd", "hd"})
    if (name.starts_with(prefix) && name.size() > prefix.size() &&
        !hasDigit(name.substr(prefix.size())))
      return true;
  if (name.starts_with("nvme") || name.starts_with("mmcblk"))
    return name.find('p') == std::string_view::npos;
  return false;
}

Reading read(std::string_view output) {
  Sections sections(output);
  Reading r;
  std::vector<std::string_view> f;  // one buffer of fields for every line
  // Set from the header alone, whatever lines follow it; Metrics keeps its previous counters when
  // this is false.
  r.hasStat = sections.has("STAT");
  readStat(sections["STAT"], r, f);
  readMem(sections["MEM"], r.sample, f);
  readLoad(sections["LOAD"], r.sample, f);
  readUptime(sections["UP"], r.sample, f);
  readNet(sections["NET"], r.counters, f);
  readDisks(sections["DISK"], r.sample, f);
  readIO(sections["IO"], r.counters, f);
  readProcs(sections["PS"], r.sample, f);
  readInfo(sections["INFO"], r.sample);
  readFailed(sections["SVC"], r.sample, f);
  readContainers(sections["DOCKER"], r.sample);
  return r;
}

}  // namespace metrics
