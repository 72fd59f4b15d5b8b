#pragma once
// The connection pool: at most one open SSH connection per saved server, reused
// while it answers a probe, dialled directly or through jump hosts otherwise.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "store/records.h"

class Store;
class SshConn;

class Conns {
 public:
  explicit Conns(Store& store);
  ~Conns();

  // Get-or-dial: the pooled connection after a successful probe, else a new dial.
  Result<std::shared_ptr<SshConn>> Client(const Host& host, const std::string& password,
                                          int hops = 0);
  // Closes and forgets the server's pooled connection, if any.
  void Drop(const std::string& id);

 private:
  Store& store_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SshConn>> clients_;
};
