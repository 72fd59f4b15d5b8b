/*
 * Opens a TCP connection: it resolves the host name and tries each returned address in turn with a
 * non-blocking connect. All attempts share one deadline taken from the limit. The first socket
 * that connects is switched back to blocking mode, tuned by tune() and returned as a file
 * descriptor. Otherwise the error of the last attempt comes back in one of the "dial tcp" texts
 * built here.
 */
#include "ssh/tcp_dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Finds links that died without a word: the kernel gives up on unanswered
// data after this long, and probes an idle connection.
void tune(int fd) {
  // An idle link gets its first probe after 30 s and one every 10 s after that; three unanswered
  // probes drop it, about 60 s in all. Sent data left unacknowledged for 45 s also ends it.
  int on = 1, idle = 30, interval = 10, count = 3;
  unsigned userTimeout = 45000;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// One address: 0 on success, else the errno (ETIMEDOUT once the deadline passed).
int connectOne(int fd, const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The socket is non-blocking so the wait can be bounded by poll. Any error other than
  // EINPROGRESS is final at once.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errno;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Remaining time is rounded down to milliseconds, so under 1 ms left counts as timed out.
      if (left.count() <= 0) return ETIMEDOUT;
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, int(left.count()));
      // An interrupted poll is retried with the time then left.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ETIMEDOUT;
      int err = 0;
      socklen_t len = sizeof err;
      // Writability only says the connect finished; SO_ERROR says whether it succeeded.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) return err;
      break;
    }
  }
  // The socket is returned in blocking mode.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return 0;
}

std::string joinHostPort(const std::string& host, int port) {
  // A colon marks an IPv6 literal, which needs brackets: "::1" and 22 give "[::1]:22".
  return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                             : host + ":" + std::to_string(port);
}

}  // namespace

Result<int> dialTcp(const std::string& host, int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string target = joinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  // These three lookup failures all read as an unknown host.
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
    return failure("dial tcp: lookup " + host + ": no such host");
  if (rc != 0) return failure("dial tcp: lookup " + host + ": " + gai_strerror(rc));
  std::string last = "dial tcp " + target + ": no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor out of child processes.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int err = connectOne(fd, ai, deadline);
    if (err == 0) {
      freeaddrinfo(list);
      tune(fd);
      return fd;
    }
    ::close(fd);
    // A timeout means the shared deadline is used up, so later addresses are not tried.
    if (err == ETIMEDOUT) {
      last = "dial tcp " + target + ": i/o timeout";
      break;
    }
    last = "dial tcp " + target + ": connect: " +
           (err == ECONNREFUSED ? std::string("connection refused") : std::strerror(err));
  }
  freeaddrinfo(list);
  return failure(last);
}
