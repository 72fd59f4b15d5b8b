/*
 * Bridges an SSH direct-tcpip channel to one end of a Unix socket pair with two copying threads,
 * so a new SSH session can run over the other end as if over a TCP socket. The Pump lives as long
 * as the shared pointer in the returned Tunnel. Its destructor closes the channel, shuts the
 * socket down, joins both threads and closes its end.
 */
#include "ssh/jump_tunnel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ssh/ssh_conn.h"

namespace {

// Two copies, one per direction; either side's end stops both.
struct Pump {
  std::shared_ptr<SshChannel> ch;
  int fd;
  std::thread down, up;

  // The channel and the socket are shut before the joins so that both copying loops see an end.
  ~Pump() {
    ch->close();
    ::shutdown(fd, SHUT_RDWR);
    if (down.joinable()) down.join();
    if (up.joinable()) up.join();
    ::close(fd);
  }

  void start() {
    down = std::thread([this] {
      char buf[32768];
      for (;;) {
        auto n = ch->read(buf, sizeof buf);
        // A channel read error or end of data stops this direction. A failed send stops it too,
        // and the shutdown that follows ends the other direction as well.
        if (!n || *n == 0) break;
        size_t off = 0;
        while (off < *n) {
          ssize_t w = ::send(fd, buf + off, *n - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += size_t(w);
        }
        if (off < *n) break;
      }
      ::shutdown(fd, SHUT_RDWR);
    });
    up = std::thread([this] {
      char buf[32768];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!ch->write(std::string_view(buf, size_t(n)))) break;
      }
      // The end of the socket side is passed on as channel EOF rather than as a close.
      ch->sendEof();
    });
  }
};

}  // namespace

Result<Tunnel> tunnelThrough(SshConn& jump, const std::string& host, int port) {
  auto ch = jump.openDirectTcpip(host, port);
  if (!ch) return std::unexpected(ch.error());
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return failure("jump: socketpair failed");
  auto pump = std::make_shared<Pump>();
  pump->ch = std::shared_ptr<SshChannel>(std::move(*ch));
  pump->fd = sv[1];
  pump->start();
  return Tunnel{sv[0], pump};
}
