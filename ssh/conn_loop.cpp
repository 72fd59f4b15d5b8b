/*
 * Runs one libssh session on a dedicated owner thread: other threads post closures to a queue and
 * wake the thread through an eventfd registered with the session's event. Each pass of run drains
 * the queue, then service pushes queued input and pulls held output for every adopted channel,
 * then polls for up to a second. Channel callbacks fill each ChannelState's bounded input buffer
 * under its mutex and wake readers; when the session fails every channel is marked gone, and stop
 * drains remaining tasks before freeing channels and session.
 */
#include "ssh/conn_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

void ChannelState::append(const char* p, size_t n) {
  // Consumed bytes are dropped once they are at least half the buffer: size 100 with offset 60
  // erases 60 and keeps 40, so the string stays bounded without erasing on every read.
  if (inOff > 0 && inOff >= in.size() / 2) {
    in.erase(0, inOff);
    inOff = 0;
  }
  in.append(p, n);
}

namespace {

int onWake(socket_t fd, int, void*) {
  uint64_t v;
  // The eventfd is non-blocking, so reading until failure drains it and poll stops reporting it.
  while (::read(fd, &v, sizeof v) > 0) {
  }
  return 0;
}

void notifyReadable(ChannelState& st, std::unique_lock<std::mutex>& lock) {
  // The callback is copied and the lock released before notifying, so the callback may take st.mu
  // itself; the caller's lock comes back unlocked.
  auto fn = st.readable;
  lock.unlock();
  st.cv.notify_all();
  if (fn) fn();
}

// Takes what fits into the channel's buffer; the rest stays with libssh, which
// then does not re-open the window: that is the back-pressure.
int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* u) {
  auto& st = *static_cast<ChannelState*>(u);
  std::unique_lock lock(st.mu);
  // Stderr that is not merged is reported as fully taken, so it is dropped.
  if (isStderr && !st.opts.mergeStderr) return int(len);
  size_t take = std::min<size_t>(len, st.room());
  // Remembered so pull fetches the rest once a reader makes room.
  if (take < len) st.heldByLib = true;
  if (take == 0) return 0;
  st.append(static_cast<const char*>(data), take);
  notifyReadable(st, lock);
  return int(take);
}

void onEof(ssh_session, ssh_channel, void* u) {
  auto& st = *static_cast<ChannelState*>(u);
  std::unique_lock lock(st.mu);
  st.eof = true;
  notifyReadable(st, lock);
}

void onClose(ssh_session, ssh_channel, void* u) {
  auto& st = *static_cast<ChannelState*>(u);
  std::unique_lock lock(st.mu);
  st.eof = st.peerClosed = true;
  notifyReadable(st, lock);
}

void onExitStatus(ssh_session, ssh_channel, int status, void* u) {
  auto& st = *static_cast<ChannelState*>(u);
  std::lock_guard lock(st.mu);
  st.exit.hasStatus = true;
  st.exit.status = status;
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* u) {
  auto& st = *static_cast<ChannelState*>(u);
  std::lock_guard lock(st.mu);
  st.exit.signal = signal ? signal : "";
}

}  // namespace

ConnLoop::ConnLoop(ssh_session s, int fd) : s_(s), fd_(fd) {
  ev_ = ssh_event_new();
  efd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ssh_event_add_fd(ev_, efd_, POLLIN, onWake, this);
  ssh_event_add_session(ev_, s_);
  thread_ = std::thread([this] { run(); });
}

ConnLoop::~ConnLoop() {
  stop();
  // stop does not join when the destructor runs on the owner thread itself, so the thread is
  // detached there.
  if (thread_.joinable()) thread_.detach();
  if (efd_ >= 0) ::close(efd_);
}

void ConnLoop::wake() {
  uint64_t one = 1;
  // The eventfd breaks ssh_event_dopoll; the condition variable ends the wait on a dead session.
  [[maybe_unused]] auto n = ::write(efd_, &one, sizeof one);
  cv_.notify_all();
}

bool ConnLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(fn));
  }
  wake();
  return true;
}

Status ConnLoop::call(std::function<Status()> fn) {
  // On the owner thread fn runs directly; waiting on its own queue would never finish.
  if (onOwner()) return fn();
  std::promise<Status> done;
  auto result = done.get_future();
  // The task captures locals by reference, which holds because call blocks on the future; run
  // exits only with an empty queue once stopping_ forbids new tasks, so every accepted task runs.
  if (!post([&] { done.set_value(fn()); })) return failure("ssh: connection closed");
  return result.get();
}

bool ConnLoop::dead() const {
  std::lock_guard lock(mu_);
  return dead_ || stopping_;
}

void ConnLoop::markDead() {
  {
    std::lock_guard lock(mu_);
    dead_ = true;
  }
  endChannels();
}

void ConnLoop::adopt(const std::shared_ptr<ChannelState>& st) {
  // userdata is a raw pointer; channels_ keeps the state alive until release removes the
  // callbacks.
  st->cb.userdata = st.get();
  st->cb.channel_data_function = onData;
  st->cb.channel_eof_function = onEof;
  st->cb.channel_close_function = onClose;
  st->cb.channel_exit_status_function = onExitStatus;
  st->cb.channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(&st->cb);
  ssh_set_channel_callbacks(st->ch, &st->cb);
  channels_.push_back(st);
}

void ConnLoop::release(const std::shared_ptr<ChannelState>& st) {
  if (st->ch) {
    ssh_remove_channel_callbacks(st->ch, &st->cb);
    // A dead session gets no close message, but the channel is still freed.
    if (!dead()) ssh_channel_close(st->ch);
    ssh_channel_free(st->ch);
    st->ch = nullptr;
  }
  std::erase(channels_, st);
  std::unique_lock lock(st->mu);
  st->gone = true;
  // Cleared so pull stops reading; readers wake to see gone.
  st->heldByLib = false;
  notifyReadable(*st, lock);
}

void ConnLoop::endChannels() {
  for (auto& st : channels_) {
    std::unique_lock lock(st->mu);
    st->gone = true;
    st->heldByLib = false;
    notifyReadable(*st, lock);
  }
}

void ConnLoop::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
  // joinMu_ keeps concurrent stop calls from joining twice; the owner thread cannot join itself.
  std::lock_guard join(joinMu_);
  if (!onOwner() && thread_.joinable()) thread_.join();
}

void ConnLoop::run() {
  // Set only here, so onOwner is false on every thread until the loop starts.
  owner_ = std::this_thread::get_id();
  for (;;) {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) break;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Tasks run without mu_ held, so they may post more work.
      fn();
    }
    {
      std::unique_lock lock(mu_);
      if (stopping_ && tasks_.empty()) break;
      if (dead_) {
        // Nothing to poll on a dead session; only posted work (which fails
        // quickly) and the stop remain.
        cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        continue;
      }
    }
    service();
    // The one-second timeout runs service again even when no event or wake arrives.
    int rc = ssh_event_dopoll(ev_, 1000);
    if (rc == SSH_ERROR && errno == EINTR) continue;
    if (rc == SSH_ERROR || !ssh_is_connected(s_) ||
        (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
      markDead();
  }
  shutdown();
}

void ConnLoop::service() {
  // A copy, so the pass is unaffected if channels_ changes during it.
  auto list = channels_;
  for (auto& st : list) {
    if (!st->ch) continue;
    push(*st);
    pull(*st);
  }
}

// Moves queued input to the server as far as its window allows.
void ConnLoop::push(ChannelState& st) {
  for (;;) {
    std::unique_lock lock(st.mu);
    if (st.gone) return;
    if (st.out.empty()) {
      if (!st.eofQueued || st.eofSent) return;
      st.eofSent = true;
      lock.unlock();
      ssh_channel_send_eof(st.ch);
      return;
    }
    // Bounded by the server's window, the queued input and 32768: a 10000-byte window with 50000
    // bytes queued sends 10000.
    size_t n = std::min<size_t>({ssh_channel_window_size(st.ch), st.out.size(), 32768});
    if (n == 0) return;
    std::string chunk = st.out.substr(0, n);
    // Written from a copy with the lock dropped, so other threads may keep queueing input during
    // the call.
    lock.unlock();
    int rc = ssh_channel_write(st.ch, chunk.data(), uint32_t(n));
    lock.lock();
    if (rc < 0) {
      // A failed write ends the channel and discards the unsent input.
      st.gone = true;
      st.out.clear();
    } else {
      st.out.erase(0, size_t(rc));
    }
    lock.unlock();
    // Wakes waiters on the channel now that out or gone has changed.
    st.cv.notify_all();
    if (rc <= 0) return;
  }
}

// Takes output that libssh kept while the buffer was full, once there is room.
void ConnLoop::pull(ChannelState& st) {
  {
    std::lock_guard lock(st.mu);
    if (!st.heldByLib || st.gone) return;
  }
  char buf[32768];
  bool full = false;
  // Stream 1 is stderr, read only when it is merged into the output.
  for (int stream = 0; stream < (st.opts.mergeStderr ? 2 : 1) && !full; stream++) {
    for (;;) {
      size_t room;
      {
        std::lock_guard lock(st.mu);
        room = std::min(st.room(), sizeof buf);
      }
      if (room == 0) {
        full = true;
        break;
      }
      int n = ssh_channel_read_nonblocking(st.ch, buf, uint32_t(room), stream);
      if (n <= 0) break;
      std::lock_guard lock(st.mu);
      st.append(buf, size_t(n));
    }
  }
  std::unique_lock lock(st.mu);
  // Still full means libssh may hold more, so heldByLib stays set for the next pass.
  if (!full) st.heldByLib = false;
  notifyReadable(st, lock);
}

void ConnLoop::shutdown() {
  auto list = channels_;
  for (auto& st : list) release(st);
  ssh_event_remove_fd(ev_, efd_);
  ssh_event_remove_session(ev_, s_);
  ssh_event_free(ev_);
  ev_ = nullptr;
  ssh_disconnect(s_);
  // libssh closes the descriptor on some paths and not on others; it is ours to
  // close only while libssh still names it.
  socket_t still = ssh_get_fd(s_);
  ssh_free(s_);
  if (still != SSH_INVALID_SOCKET && still == fd_) ::close(fd_);
  std::lock_guard lock(mu_);
  stopped_ = true;
}
