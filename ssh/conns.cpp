/*
 * Keeps a pool of SSH connections keyed by host ID, guarded by mu_, and dials new ones either
 * directly over TCP or through a chain of jump hosts. Client reuses a pooled connection that
 * answers a probe; otherwise it dials, stores the result, stamps the host record and starts a
 * detached keep-alive thread. dial recurses into Client for the jump host, so each hop is pooled
 * in its own right. verifier checks server keys against the store's known hosts, and Trust
 * replaces the entry for one address text.
 */
#include "ssh/conns.h"

#include <libssh/libssh.h>

#include <thread>

#include "ssh/host_keys.h"
#include "ssh/jump_tunnel.h"
#include "ssh/tcp_dial.h"
#include "store/store.h"

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(15);
constexpr auto kKeepAliveEvery = std::chrono::seconds(25);
// The target dials at hops 0 and each jump host adds one, so at most three jump hosts can sit in
// front of it; a fourth would be dialled at hops 4 and refused.
constexpr int kMaxHops = 3;

}  // namespace

Conns::Conns(Store& store) : store_(store) {}
Conns::~Conns() = default;

Result<std::shared_ptr<SshConn>> Conns::Client(const Host& host, const std::string& password,
                                               int hops) {
  std::shared_ptr<SshConn> pooled;
  {
    std::lock_guard lock(mu_);
    // The lock covers only the map lookup; probing and dialling run without it, so a slow server
    // does not hold up other hosts.
    if (auto it = clients_.find(host.ID); it != clients_.end()) pooled = it->second;
  }
  if (pooled) {
    if (pooled->probe()) return pooled;
    pooled->close();
    std::lock_guard lock(mu_);
    clients_.erase(host.ID);
  }
  auto conn = dial(host, password, hops);
  if (!conn) return conn;
  {
    std::lock_guard lock(mu_);
    clients_[host.ID] = *conn;
  }
  afterDial(host, password);
  // The thread holds only a weak pointer, so it never keeps a connection alive and ends once every
  // owner has let it go.
  std::thread(keepAlive, std::weak_ptr<SshConn>(*conn)).detach();
  return conn;
}

void Conns::afterDial(const Host& host, const std::string& password) {
  int64_t now = nowMs();
  (void)store_.Update([&](LocalFile& f) {
    for (auto& h : f.Vault.Hosts) {
      if (h.ID != host.ID) continue;
      h.LastConnected = now;
      // A password is saved only when the record has none, and only then does UpdatedAt change;
      // LastConnected is set on every successful dial.
      if (!password.empty() && h.Password.empty()) {
        h.Password = password;
        h.UpdatedAt = now;
      }
    }
  });
}

void Conns::keepAlive(std::weak_ptr<SshConn> weak) {
  for (;;) {
    std::this_thread::sleep_for(kKeepAliveEvery);
    auto conn = weak.lock();
    // The loop stops when the connection is gone, closed, or fails a probe. The pool entry stays,
    // and Client's own probe deals with it on the next call.
    if (!conn || conn->closed() || !conn->probe()) return;
  }
}

Result<std::shared_ptr<SshConn>> Conns::dial(const Host& host, const std::string& password,
                                             int hops) {
  if (hops > kMaxHops) return failure("jump host chain too long");
  auto auth = authMethods(password, host);
  if (!auth) return std::unexpected(auth.error());
  SshConfig cfg{host.Username, addressText(host), std::move(*auth), verifier()};

  // A jump host that names the server itself counts as no jump host, which stops the simplest
  // loop.
  bool viaJump = host.JumpHostID && !host.JumpHostID->empty() && *host.JumpHostID != host.ID;
  if (!viaJump) {
    auto fd = dialTcp(host.Address, portOf(host), kConnectLimit);
    if (!fd) return std::unexpected(fd.error());
    return SshConn::handshake(*fd, cfg);
  }
  auto jumpHost = store_.Host(*host.JumpHostID);
  if (!jumpHost) return failure("jump host not found");
  // The jump host is dialled with an empty password and the next hop count, and it is pooled like
  // any other host.
  auto jump = Client(*jumpHost, "", hops + 1);
  if (!jump) return std::unexpected(jump.error().wrap("jump host: "));
  auto tunnel = tunnelThrough(**jump, host.Address, portOf(host));
  if (!tunnel) return std::unexpected(tunnel.error());
  auto conn = SshConn::handshake(tunnel->fd, cfg);
  if (!conn) return conn;
  (*conn)->keepWith(tunnel->pump);
  (*conn)->keepWith(*jump);
  return conn;
}

void Conns::Drop(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  it->second->close();
  clients_.erase(it);
}

void Conns::Trust(const HostKeyError& record) {
  (void)store_.Update([&](LocalFile& f) {
    List<KnownHost> kept = List<KnownHost>::made();
    for (auto& k : f.KnownHosts)
      if (k.HostPort != record.HostPort) kept.push_back(std::move(k));
    kept.push_back(KnownHost{record.HostPort, record.KeyType, record.Fingerprint});
    f.KnownHosts = std::move(kept);
  });
}

HostKeyCheck Conns::verifier() {
  return [this](const std::string& hostText, ssh_key_struct* key) -> Status {
    auto fp = fingerprint(key);
    if (!fp) return std::unexpected(fp.error());
    std::string previous;
    // A matching fingerprint accepts the key. Otherwise the last differing fingerprint for this
    // address becomes Previous; Previous stays empty when the address was never trusted.
    for (const auto& k : store_.Snapshot().KnownHosts) {
      if (k.HostPort != hostText) continue;
      if (k.Fingerprint == *fp) return {};
      previous = k.Fingerprint;
    }
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    return failure(hostKeyError({hostText, type ? type : "", *fp, previous}));
  };
}
