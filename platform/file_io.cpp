/*
 * Reads whole files and replaces files atomically with POSIX calls; every failure becomes an Error
 * naming the operation, the path and the errno text. writeFileAtomic goes through a sibling .tmp
 * file, so readers see either the old or the new content.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Must run right after the failing call, since it reads errno.
std::unexpected<Error> sysFail(const std::string& what, const std::string& path) {
  return failure(what + " " + path + ": " + std::strerror(errno));
}
}  // namespace

Result<std::string> readFile(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT sets the flag; any other open error leaves it false.
    if (errno == ENOENT && missing) *missing = true;
    return sysFail("open", path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // An interrupted read is retried; a zero-byte read is end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = sysFail("read", path);
      close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysFail("open", tmp);
  // An earlier temporary file may have other permissions.
  fchmod(fd, mode);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = sysFail("write", tmp);
      close(fd);
      return e;
    }
    p += n;
    left -= size_t(n);
  }
  // Flushed before the rename so the new name never points at unwritten data.
  if (fsync(fd) != 0) {
    auto e = sysFail("sync", tmp);
    close(fd);
    return e;
  }
  if (close(fd) != 0) return sysFail("close", tmp);
  if (rename(tmp.c_str(), path.c_str()) != 0) return sysFail("rename", tmp);
  // The folder is flushed so the rename itself survives a crash; for a path such as "/x" the
  // prefix is empty and the root is used. Failure here is ignored.
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}
