#include "ssh/conns.h"

#include "store/store.h"

// The dialing pool arrives with the SSH layer; until then no connection can be made.
class SshConn {};

Conns::Conns(Store& store) : store_(store) {}
Conns::~Conns() = default;

Result<std::shared_ptr<SshConn>> Conns::Client(const Host&, const std::string&, int) {
  return failure("ssh: not available in this build");
}

void Conns::Drop(const std::string& id) {
  std::lock_guard lock(mu_);
  clients_.erase(id);
}
