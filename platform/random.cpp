/*
 * Draws bytes from getrandom and formats bytes as lower-case hex, high nibble first, so 0xA5
 * becomes "a5".
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may fill fewer bytes than asked; the loop continues where it stopped and retries
    // on EINTR.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    p += got;
    n -= size_t(got);
  }
}

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  randomBytes(s.data(), n);
  return s;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}
