#pragma once
// The connection pool: at most one open SSH connection per saved server, reused
// while it answers a probe, dialled directly or through jump hosts otherwise.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "ssh/errors.h"
#include "ssh/ssh_conn.h"
#include "store/records.h"

class Store;

class Conns {
 public:
  explicit Conns(Store& store);
  ~Conns();

  // Get-or-dial: the pooled connection after a successful probe, else a new dial.
  Result<std::shared_ptr<SshConn>> Client(const Host& host, const std::string& password,
                                          int hops = 0);
  // Closes and forgets the server's pooled connection, if any.
  void Drop(const std::string& id);
  // Trusts a host key for its address text, replacing what was trusted before.
  void Trust(const HostKeyError& record);

  // Saved key, then password, then keyboard-interactive; the password-required
  // error when there is nothing to offer.
  Result<std::vector<AuthMethod>> authMethods(const std::string& password, const Host& host);
  // Accepts only the key trusted for the address text.
  HostKeyCheck verifier();

 private:
  Result<std::shared_ptr<SshConn>> dial(const Host& host, const std::string& password, int hops);
  void afterDial(const Host& host, const std::string& password);
  static void keepAlive(std::weak_ptr<SshConn> conn);

  Store& store_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SshConn>> clients_;
};
