/*
 * HTTP handlers that open a pooled SSH connection to a saved server and record trust in a host
 * key. clientFor looks the host up in the store and asks the pool for a client. It returns both
 * the connection and the host, so callers need not look the host up again.
 */
#include "app/api.h"
#include "app/app.h"
#include "ssh/conns.h"
#include "store/store.h"

Result<std::pair<std::shared_ptr<SshConn>, Host>> App::clientFor(const std::string& id,
                                                                 const std::string& password) {
  auto h = store->Host(id);
  if (!h) return failure("host not found");
  // Hops start at 0 here because this is the target of any jump-host chain.
  auto c = conns->Client(*h, password, 0);
  if (!c) return std::unexpected(c.error());
  return std::pair{*c, *h};
}

namespace {

struct ConnectRequest {
  std::string HostID, Password;
  static constexpr auto fields() {
    return std::tuple{field("host_id", &ConnectRequest::HostID),
                      field("password", &ConnectRequest::Password)};
  }
};

}  // namespace

void App::connect(HttpResponse& w, HttpRequest& r) {
  ConnectRequest req;
  (void)readJSON(r, req);
  auto c = clientFor(req.HostID, req.Password);
  if (!c) return connErr(w, c.error());
  writeJSON(w, okAnswer());
}

void App::trust(HttpResponse& w, HttpRequest& r) {
  HostKeyError record;
  // A record without a fingerprint is refused before anything is written to the known hosts.
  if (!readJSON(r, record) || record.Fingerprint.empty()) return fail(w, 400, "bad request");
  conns->Trust(record);
  writeJSON(w, okAnswer());
}
