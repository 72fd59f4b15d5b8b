#include "ssh/file_mode.h"

#include <sys/stat.h>

// Builds the listing text for a POSIX mode: one letter for each type or special bit that holds, or
// '-' when none does, followed by the rwx bits.
std::string modeText(uint32_t mode) {
  const uint32_t type = mode & S_IFMT;
  // A character device sets both D and c.
  const bool device = type == S_IFBLK || type == S_IFCHR;
  const struct {
    bool holds;
    char letter;
  } flags[] = {
      {type == S_IFDIR, 'd'},       {type == S_IFLNK, 'L'},  {device, 'D'},
      {type == S_IFIFO, 'p'},       {type == S_IFSOCK, 'S'}, {(mode & S_ISUID) != 0, 'u'},
      {(mode & S_ISGID) != 0, 'g'}, {type == S_IFCHR, 'c'},  {(mode & S_ISVTX) != 0, 't'},
  };
  std::string out;
  for (const auto& f : flags)
    if (f.holds) out += f.letter;
  if (out.empty()) out = "-";
  const char* rwx = "rwxrwxrwx";
  // 0400 >> i walks from owner read down to other execute; mode 0644 yields rw-r--r--.
  for (int i = 0; i < 9; ++i) out += (mode & (0400u >> i)) ? rwx[i] : '-';
  return out;
}
