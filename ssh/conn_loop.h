#pragma once
// The owner thread of one SSH session: it alone calls libssh for that session.
// Work from other threads is posted to it and waited for; channel output is
// collected by callbacks into each channel's bounded buffer.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "ssh/ssh_conn.h"

struct ChannelState {
  ssh_channel ch = nullptr;
  ChannelOptions opts;
  ssh_channel_callbacks_struct cb{};

  std::mutex mu;
  std::condition_variable cv;
  std::string in;          // output not yet read
  size_t inOff = 0;        // read position in `in`
  bool heldByLib = false;  // libssh still holds output we had no room for
  bool eof = false;        // the server sent EOF or CLOSE
  bool peerClosed = false;
  bool gone = false;  // closed here, or the connection ended
  std::string out;    // input queued for the server
  bool eofQueued = false, eofSent = false;
  ChannelExit exit;
  std::function<void()> readable;

  size_t pending() const { return in.size() - inOff; }
  // Room left in the output buffer.
  size_t room() const { return pending() >= opts.readBuffer ? 0 : opts.readBuffer - pending(); }
  void append(const char* p, size_t n);
};

class ConnLoop {
 public:
  // Takes the session (connected and authenticated) and starts the owner thread.
  ConnLoop(ssh_session s, int fd);
  ~ConnLoop();

  // Runs fn on the owner thread and waits for its result; fails at once when the
  // loop has stopped.
  Status call(std::function<Status()> fn);
  // Runs fn on the owner thread without waiting; false when the loop has stopped.
  bool post(std::function<void()> fn);

  ssh_session session() const { return s_; }
  bool dead() const;
  void markDead();

  // Channel bookkeeping on the owner thread.
  void adopt(const std::shared_ptr<ChannelState>& st);
  void release(const std::shared_ptr<ChannelState>& st);
  // Ends the thread after freeing every channel and the session. Idempotent.
  void stop();

  bool onOwner() const { return std::this_thread::get_id() == owner_.load(); }
  // Wakes the loop so that queued input goes out.
  void wake();

 private:
  void run();
  void service();
  void pull(ChannelState& st);
  void push(ChannelState& st);
  void shutdown();
  void endChannels();

  ssh_session s_;
  int fd_;
  ssh_event ev_ = nullptr;
  int efd_ = -1;
  std::thread thread_;
  std::atomic<std::thread::id> owner_;

  mutable std::mutex mu_;
  std::mutex joinMu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false, stopped_ = false, dead_ = false;
  std::vector<std::shared_ptr<ChannelState>> channels_;  // owner thread only
};
