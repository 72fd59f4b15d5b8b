/*
 * Builds a connected, authenticated libssh client session over an already open socket and hands it
 * to a ConnLoop, which then owns both session and socket. handshake sets the session options,
 * connects, runs the host-key check from SshConfig, and then calls authenticate(). authenticate
 * tries the none method first and then each configured method in order. After that, every libssh
 * use goes through loop->call on the owner thread: openChannel creates a channel there and hands
 * its ChannelState to the loop, and probe sends one keep-alive with a short timeout. A failed
 * probe marks the loop dead, which closed() then reports.
 */
#include "ssh/ssh_conn.h"

#include <libssh/server.h>
#include <unistd.h>

#include "ssh/conn_loop.h"

namespace {

// The blocking timeout given to libssh for the handshake, and restored after each probe.
constexpr long kRequestTimeoutSeconds = 15;

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};

std::string lastError(ssh_session s) {
  return ssh_get_error(s);
}

Status checkHostKey(ssh_session s, const SshConfig& cfg) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK)
    return failure("ssh: handshake failed: " + lastError(s));
  // Without a verify function every host key is accepted. The key is freed on both paths before
  // the verdict is returned.
  Status verdict = cfg.verify ? cfg.verify(cfg.hostText, key) : Status{};
  ssh_key_free(key);
  if (!verdict) return std::unexpected(verdict.error().wrap("ssh: handshake failed: "));
  return {};
}

// One keyboard-interactive exchange: every prompt of every round gets the password.
int keyboardInteractive(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  // The server may send several rounds; each round's prompts are all answered before asking again.
  while (rc == SSH_AUTH_INFO) {
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; i++) ssh_userauth_kbdint_setanswer(s, unsigned(i), password.c_str());
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

Status authenticate(ssh_session s, const SshConfig& cfg) {
  // The none method succeeds only when the server asks for nothing; its failure simply leads on to
  // the configured methods.
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return {};
  std::string tried;
  for (const AuthMethod& m : cfg.auth) {
    switch (m.kind) {
      case AuthMethod::Kind::PublicKey:
        rc = ssh_userauth_publickey(s, nullptr, m.key.get());
        tried += " publickey";
        break;
      case AuthMethod::Kind::Password:
        rc = ssh_userauth_password(s, nullptr, m.password.c_str());
        tried += " password";
        break;
      case AuthMethod::Kind::KeyboardInteractive:
        rc = keyboardInteractive(s, m.password);
        tried += " keyboard-interactive";
        break;
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    // A denied method moves on to the next one. An error with the connection gone stops at once,
    // since no later method could run.
    if (rc == SSH_AUTH_ERROR && !ssh_is_connected(s))
      return failure("ssh: authentication: " + lastError(s));
  }
  // With public key and password both denied, the text reads "attempted methods [none publickey
  // password]".
  return failure("ssh: handshake failed: ssh: unable to authenticate, attempted methods [none" +
                 tried + "], no supported methods remain");
}

}  // namespace

Result<std::shared_ptr<SshConn>> SshConn::handshake(int fd, const SshConfig& cfg) {
  std::unique_ptr<ssh_session_struct, SessionFree> s(ssh_new());
  // No session exists yet to own the socket, so it is closed here; failure still leaves the socket
  // closed.
  if (!s) {
    ::close(fd);
    return failure("ssh: out of memory");
  }
  long timeout = kRequestTimeoutSeconds;
  int off = 0, on = 1;
  socket_t sock = fd;
  // The host part names the server in libssh's own error texts.
  std::string host = cfg.hostText.substr(0, cfg.hostText.rfind(':'));
  // Turns off reading ssh config files, so only the options set here apply.
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_USER, cfg.user.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_NODELAY, &on);
  ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s.get(), SSH_OPTIONS_FD, &sock);

  // Closes the socket at most once. It is closed here only when libssh had it before disconnect
  // and still reports it afterwards. The session itself is freed by the unique_ptr on return.
  auto bail = [&](Error e) -> Result<std::shared_ptr<SshConn>> {
    socket_t still = ssh_get_fd(s.get());
    ssh_disconnect(s.get());
    if (still != SSH_INVALID_SOCKET && ssh_get_fd(s.get()) != SSH_INVALID_SOCKET) ::close(fd);
    return std::unexpected(std::move(e));
  };
  if (ssh_connect(s.get()) != SSH_OK)
    return bail(Error("ssh: handshake failed: " + lastError(s.get())));
  if (auto st = checkHostKey(s.get(), cfg); !st) return bail(st.error());
  if (auto st = authenticate(s.get(), cfg); !st) return bail(st.error());
  // From here on, the loop owns the session and the socket.
  auto loop = std::make_shared<ConnLoop>(s.release(), fd);
  // The constructor is private, so make_shared cannot be used.
  return std::shared_ptr<SshConn>(new SshConn(std::move(loop)));
}

SshConn::SshConn(std::shared_ptr<ConnLoop> loop) : loop_(std::move(loop)) {}

SshConn::~SshConn() {
  close();
}

void SshConn::close() {
  loop_->stop();
}

bool SshConn::closed() const {
  return loop_->dead();
}

void SshConn::keepWith(std::shared_ptr<void> other) {
  keep_.push_back(std::move(other));
}

Status SshConn::onOwner(std::function<Status(ssh_session_struct*)> fn) {
  // fn is captured by reference, which relies on call waiting for it.
  return loop_->call([&] { return fn(loop_->session()); });
}

namespace {

Result<std::shared_ptr<ChannelState>> openChannel(const std::shared_ptr<ConnLoop>& loop,
                                                  ChannelOptions opts,
                                                  const std::function<int(ssh_channel)>& open) {
  auto st = std::make_shared<ChannelState>();
  st->opts = opts;
  // The channel is created and opened on the owner thread. On an open failure it is freed there
  // and the state is dropped.
  auto opened = loop->call([&]() -> Status {
    if (loop->dead()) return failure("ssh: connection closed");
    ssh_channel ch = ssh_channel_new(loop->session());
    if (!ch) return failure("ssh: channel: " + lastError(loop->session()));
    if (open(ch) != SSH_OK) {
      std::string why = lastError(loop->session());
      ssh_channel_free(ch);
      return failure("ssh: " + why);
    }
    st->ch = ch;
    // The state is adopted only after the open succeeded, so the loop never receives a state
    // without a channel.
    loop->adopt(st);
    return {};
  });
  if (!opened) return std::unexpected(opened.error());
  return st;
}

}  // namespace

Result<std::unique_ptr<SshChannel>> SshConn::openSession(ChannelOptions opts) {
  auto st = openChannel(loop_, opts, ssh_channel_open_session);
  if (!st) return std::unexpected(st.error());
  return std::unique_ptr<SshChannel>(new SshChannel(loop_, *st));
}

Result<std::unique_ptr<SshChannel>> SshConn::openDirectTcpip(std::string_view host, int port,
                                                             ChannelOptions opts) {
  std::string h(host);
  auto st = openChannel(loop_, opts, [&](ssh_channel ch) {
    return ssh_channel_open_forward(ch, h.c_str(), port, "127.0.0.1", 0);
  });
  if (!st) return std::unexpected(st.error());
  return std::unique_ptr<SshChannel>(new SshChannel(loop_, *st));
}

// libssh 0.10 sends only its own keep-alive request, "keepalive@openssh.com",
// and does not say whether an answer came: the socket's byte counter does.
Status SshConn::probe(std::chrono::milliseconds limit) {
  // Holds its own reference to the loop for the length of the call.
  auto loop = loop_;
  return loop->call([&]() -> Status {
    if (loop->dead()) return failure("ssh: connection closed");
    ssh_session s = loop->session();
    ssh_counter_struct counter{};
    // The limit replaces the whole-second timeout: 0 seconds plus, for a 15000 ms limit, 15000000
    // microseconds.
    long usec = long(limit.count()) * 1000, noSeconds = 0, normal = kRequestTimeoutSeconds;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &noSeconds);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
    // Counting the bytes received while the keep-alive runs is the only sign that the server
    // answered.
    ssh_set_counters(s, &counter, nullptr);
    ssh_send_keepalive(s);
    ssh_set_counters(s, nullptr, nullptr);
    long zero = 0;
    // Both timeouts are put back to the usual 15 seconds before the result is judged.
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &zero);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &normal);
    bool broken = !ssh_is_connected(s) || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR));
    // No reply bytes within the limit counts as dead just like a closed transport, and later calls
    // then see the loop as dead.
    if (broken || counter.in_bytes == 0) {
      loop->markDead();
      return failure(broken ? "ssh: connection lost: " + lastError(s)
                            : std::string("ssh: keep-alive: i/o timeout"));
    }
    return {};
  });
}
