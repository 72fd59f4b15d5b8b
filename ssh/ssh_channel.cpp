/*
 * Implements SshChannel on top of a ConnLoop and a ChannelState shared with it. Requests that need
 * libssh run on the owner thread through request(), which waits for the result. Data moves without
 * that wait: write() appends to the state's out queue and read() takes from its in buffer, both
 * under the state's mutex, and each then wakes the loop so it can send or refill. The state's
 * condition variable is what readers, writers and waitClosed block on until the state changes.
 */
#include <algorithm>
#include <cstring>

#include "ssh/conn_loop.h"

SshChannel::SshChannel(std::shared_ptr<ConnLoop> loop, std::shared_ptr<ChannelState> st)
    : loop_(std::move(loop)), st_(std::move(st)) {}

SshChannel::~SshChannel() {
  close();
}

namespace {

// Runs one request on the owner thread while the channel is still open.
Status request(ConnLoop& loop, ChannelState& st, const char* what,
               const std::function<int(ssh_channel)>& fn) {
  // The lambdas passed in capture locals by reference, which holds because call waits for the
  // owner thread to finish.
  return loop.call([&]() -> Status {
    if (!st.ch || loop.dead()) return failure(std::string("ssh: ") + what + ": channel closed");
    if (fn(st.ch) != SSH_OK)
      return failure(std::string("ssh: ") + what + ": " + ssh_get_error(loop.session()));
    return {};
  });
}

}  // namespace

Status SshChannel::requestPty(std::string_view term, int cols, int rows) {
  // The copy gives libssh a NUL-terminated string, which a string_view does not promise; exec,
  // subsystem and signal copy for the same reason.
  std::string t(term);
  return request(*loop_, *st_, "pty request", [&](ssh_channel ch) {
    return ssh_channel_request_pty_size(ch, t.c_str(), cols, rows);
  });
}

Status SshChannel::shell() {
  return request(*loop_, *st_, "shell request", ssh_channel_request_shell);
}

Status SshChannel::exec(std::string_view command) {
  std::string c(command);
  return request(*loop_, *st_, "exec request",
                 [&](ssh_channel ch) { return ssh_channel_request_exec(ch, c.c_str()); });
}

Status SshChannel::subsystem(std::string_view name) {
  std::string n(name);
  return request(*loop_, *st_, "subsystem request",
                 [&](ssh_channel ch) { return ssh_channel_request_subsystem(ch, n.c_str()); });
}

Status SshChannel::resize(int cols, int rows) {
  return request(*loop_, *st_, "window change",
                 [&](ssh_channel ch) { return ssh_channel_change_pty_size(ch, cols, rows); });
}

Status SshChannel::signal(std::string_view name) {
  std::string n(name);
  return request(*loop_, *st_, "signal",
                 [&](ssh_channel ch) { return ssh_channel_request_send_signal(ch, n.c_str()); });
}

Status SshChannel::write(std::string_view bytes) {
  {
    std::unique_lock lock(st_->mu);
    // This waits only while more than writeBuffer bytes are queued, so one write can go past the
    // limit. With 1 MiB allowed and 1 MiB already queued, a 512 KiB write is still taken whole.
    st_->cv.wait(lock, [&] { return st_->gone || st_->out.size() <= st_->opts.writeBuffer; });
    // Writes are refused after sendEof as well as after close.
    if (st_->gone || st_->eofQueued) return failure("ssh: write: channel closed");
    st_->out.append(bytes);
  }
  loop_->wake();
  return {};
}

Status SshChannel::sendEof() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->gone) return failure("ssh: eof: channel closed");
    st_->eofQueued = true;
  }
  loop_->wake();
  return {};
}

Result<size_t> SshChannel::read(char* buf, size_t n, SshClock::time_point deadline) {
  // On the owner thread nothing can arrive while we wait.
  if (loop_->onOwner()) deadline = SshClock::now();
  std::unique_lock lock(st_->mu);
  // EOF counts as the end only once libssh holds no more of the channel's output for us.
  auto ready = [&] { return st_->pending() > 0 || st_->gone || (st_->eof && !st_->heldByLib); };
  // Output held back by libssh is moved only by the loop, so the loop is woken before the wait.
  // The lock is dropped meanwhile so the loop can take it.
  if (!ready() && st_->heldByLib) {
    lock.unlock();
    loop_->wake();
    lock.lock();
  }
  if (!st_->cv.wait_until(lock, deadline, ready)) return failure("ssh: read: i/o timeout");
  size_t k = std::min(n, st_->pending());
  // Being ready with nothing pending means the output has ended, so read returns 0.
  if (k == 0) return size_t(0);
  std::memcpy(buf, st_->in.data() + st_->inOff, k);
  st_->inOff += k;
  // A fully drained buffer is reset so the offset never grows past the data.
  if (st_->inOff == st_->in.size()) {
    st_->in.clear();
    st_->inOff = 0;
  }
  bool held = st_->heldByLib;
  lock.unlock();
  // The space just freed lets the loop pull output that libssh was holding.
  if (held) loop_->wake();
  return k;
}

void SshChannel::onReadable(std::function<void()> fn) {
  std::lock_guard lock(st_->mu);
  st_->readable = std::move(fn);
}

bool SshChannel::waitClosed(SshClock::time_point deadline) {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_until(lock, deadline, [&] { return st_->peerClosed || st_->gone; });
}

ChannelExit SshChannel::exit() const {
  std::lock_guard lock(st_->mu);
  return st_->exit;
}

void SshChannel::close() {
  auto st = st_;
  auto loop = loop_;
  // The posted work holds its own copies of both pointers; release runs on the owner thread.
  bool posted = loop->call([loop, st]() -> Status {
                      loop->release(st);
                      return {};
                    })
                    .has_value();
  // When the loop can no longer run work, the state is marked gone here directly so that blocked
  // readers, writers and waiters wake up.
  if (!posted) {
    std::unique_lock lock(st->mu);
    st->gone = true;
    lock.unlock();
    st->cv.notify_all();
  }
}
