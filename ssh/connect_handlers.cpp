#include "app/api.h"
#include "app/app.h"
#include "ssh/conns.h"
#include "store/store.h"

Result<std::pair<std::shared_ptr<SshConn>, Host>> App::clientFor(const std::string& id,
                                                                 const std::string& password) {
  auto h = store->Host(id);
  if (!h) return failure("host not found");
  auto c = conns->Client(*h, password, 0);
  if (!c) return std::unexpected(c.error());
  return std::pair{*c, *h};
}

void App::connect(HttpResponse& w, HttpRequest&) {
  fail(w, 501, "not available in this build");
}
void App::trust(HttpResponse& w, HttpRequest&) {
  fail(w, 501, "not available in this build");
}
