#pragma once
// One SSH client connection and its channels.
//
// libssh sessions are not thread-safe, so every connection has one owner thread
// that makes every libssh call and runs the event loop. Other threads post work
// to it and wait for the answer. Channel output is taken by channel callbacks
// into a bounded buffer per channel; when that buffer is full the rest stays
// with libssh, which then stops re-opening the SSH window, so a slow reader
// slows the server down instead of growing memory. A slow or dead server holds
// only the requests made on its own connection.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

struct ssh_key_struct;
struct ssh_session_struct;
class ConnLoop;
struct ChannelState;

using SshClock = std::chrono::steady_clock;

// One way of proving who we are, tried in list order.
struct AuthMethod {
  enum class Kind { PublicKey, Password, KeyboardInteractive };
  Kind kind;
  std::shared_ptr<ssh_key_struct> key;  // PublicKey
  std::string password;                 // Password; every prompt's answer for KeyboardInteractive
};

// Accepts the server's host key (empty result) or refuses it with an error.
using HostKeyCheck = std::function<Status(const std::string& hostText, ssh_key_struct* key)>;

struct SshConfig {
  std::string user;
  std::string hostText;  // the address text: given to the host-key check and used in error texts
  std::vector<AuthMethod> auth;
  HostKeyCheck verify;
};

// How a remote command or shell ended.
struct ChannelExit {
  bool hasStatus = false;
  int status = -1;
  std::string signal;  // signal name without "SIG"; empty when none
};

struct ChannelOptions {
  // Extended data (stderr) joins the normal output in arrival order; otherwise
  // it is read and thrown away.
  bool mergeStderr = false;
  // Output held on our side before back-pressure starts.
  size_t readBuffer = 256 * 1024;
  // Queued input after which write() waits for the server to take some.
  size_t writeBuffer = 1024 * 1024;
};

// A channel on an SshConn. Every method may be called from any thread; calls that
// talk to the server wait for the owner thread. One reader at a time.
class SshChannel {
 public:
  ~SshChannel();  // closes the channel
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;

  // Requests on a session channel; each waits for the server's reply.
  Status requestPty(std::string_view term, int cols, int rows);
  Status shell();
  Status exec(std::string_view command);
  Status subsystem(std::string_view name);
  // Requests without a reply.
  Status resize(int cols, int rows);
  Status signal(std::string_view name);

  // Queues bytes for the server and returns; waits only while more than
  // ChannelOptions::writeBuffer bytes are queued. Fails once the channel is closed.
  Status write(std::string_view bytes);
  // Sends EOF after everything queued so far.
  Status sendEof();

  // Up to n bytes of output; 0 once the output has ended (EOF, close, or the
  // connection is gone) and everything before it was read. Waits until then or
  // until the deadline, which fails with an error whose text holds "i/o timeout".
  Result<size_t> read(char* buf, size_t n,
                      SshClock::time_point deadline = SshClock::time_point::max());
  // Called on the owner thread whenever output or its end becomes readable; it
  // must not block and must not call back into the channel except read().
  void onReadable(std::function<void()> fn);

  // Waits until the server closed the channel (or the connection ended) or the
  // deadline passed; true when closed.
  bool waitClosed(SshClock::time_point deadline = SshClock::time_point::max());
  // The exit status or signal, as far as the server sent one.
  ChannelExit exit() const;

  // Closes the channel; pending output is discarded. Idempotent.
  void close();

 private:
  friend class SshConn;
  friend class ConnLoop;
  SshChannel(std::shared_ptr<ConnLoop> loop, std::shared_ptr<ChannelState> st);
  std::shared_ptr<ConnLoop> loop_;
  std::shared_ptr<ChannelState> st_;
};

class SshConn {
 public:
  // Runs the SSH handshake, the host-key check and authentication over a
  // connected socket, which the connection owns from here on (also on failure).
  // A host-key refusal comes back wrapped in a handshake error.
  static Result<std::shared_ptr<SshConn>> handshake(int fd, const SshConfig& cfg);
  ~SshConn();  // closes the connection
  SshConn(const SshConn&) = delete;
  SshConn& operator=(const SshConn&) = delete;

  Result<std::unique_ptr<SshChannel>> openSession(ChannelOptions opts = {});
  // A "direct-tcpip" channel to host:port as seen from the server.
  Result<std::unique_ptr<SshChannel>> openDirectTcpip(std::string_view host, int port,
                                                      ChannelOptions opts = {});

  // A keep-alive round trip; an error when the server does not answer within the
  // limit or the transport is gone, after which the connection counts as closed.
  Status probe(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Ends the connection and every channel on it. Idempotent.
  void close();
  bool closed() const;

  // Runs fn on the owner thread with the raw session and waits for it; for libssh
  // calls this interface does not cover. fn must not keep the session.
  Status onOwner(std::function<Status(ssh_session_struct*)> fn);

  // Keeps another object alive as long as this connection (the jump host's
  // forwarding of a connection that runs through it).
  void keepWith(std::shared_ptr<void> other);

 private:
  explicit SshConn(std::shared_ptr<ConnLoop> loop);
  std::shared_ptr<ConnLoop> loop_;
  std::vector<std::shared_ptr<void>> keep_;
};
