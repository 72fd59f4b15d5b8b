/*
 * Finds and creates the per-user configuration and data folders from the environment, falling back
 * to the password database, and locates the running executable through /proc.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

Result<std::string> configDir() {
  // XDG_CONFIG_HOME counts only when absolute; a relative or empty value falls through to $HOME.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::string(x);
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
  }
  if (!home || !*home) return failure("neither $XDG_CONFIG_HOME nor $HOME is defined");
  return std::string(home) + "/.config";
}

Status makeDirs(const std::string& path, unsigned mode) {
  // Each prefix ending at a slash is created, then the whole path: "/a/b" tries "/a" then "/a/b";
  // starting at 1 skips the root.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return failure("mkdir " + part + ": " + std::strerror(errno));
  }
  // EEXIST is also reported for an existing file, so the result is checked to be a folder.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return failure("mkdir " + path + ": not a directory");
  return {};
}

Result<std::string> dataDir() {
  auto base = configDir();
  if (!base) return base;
  std::string dir = *base + "/Nimbrel";
  if (auto st = makeDirs(dir, 0700); !st) return std::unexpected(st.error());
  return dir;
}

std::string executableDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, size_t(n));
  return p.substr(0, p.rfind('/'));
}
