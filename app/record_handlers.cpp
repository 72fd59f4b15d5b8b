// "/api/hosts" and "/api/snippets": POST writes one whole record, DELETE leaves
// a tombstone; records are never removed.
#include "app/delete_record.h"
#include "platform/text.h"
#include "ssh/conns.h"

namespace {

// Adds "keep_password" to Host's fields; the flag only steers the handler and is dropped when the
// request is cut down to a Host.
struct HostRequest : Host {
  bool KeepPassword = false;
  static constexpr auto fields() {
    return std::tuple_cat(Host::fields(),
                          std::tuple{field("keep_password", &HostRequest::KeepPassword)});
  }
};

}  // namespace

void App::hosts(HttpResponse& w, HttpRequest& r) {
  if (r.method() == "DELETE")
    return answerDelete(*this, w, r, [](LocalFile& d) -> List<Host>& { return d.Vault.Hosts; });
  if (r.method() != "POST") return fail(w, 405, "method");
  HostRequest req;
  // A body that fails to read or decode, or an address of only Unicode spaces, is rejected.
  if (!readJSON(r, req) || trimUnicodeSpace(req.Address).empty())
    return fail(w, 400, "address required");
  Host h = std::move(static_cast<Host&>(req));
  if (h.ID.empty()) h.ID = newID();
  // A port of 0 means the default: 22 for SSH, 7311 for the agent.
  if (h.Port == 0) h.Port = 22;
  if (h.AgentPort == 0) h.AgentPort = 7311;
  // For an existing ID, the agent token and last-connected time always come from the store, never
  // from the request; the stored password replaces the sent one only with keep_password.
  if (auto stored = store->Host(h.ID)) {
    if (req.KeepPassword) h.Password = stored->Password;
    h.AgentToken = stored->AgentToken;
    h.LastConnected = stored->LastConnected;
  }
  h.UpdatedAt = nowMs();
  // The next use connects afresh with the new settings.
  conns->Drop(h.ID);
  // The ID is copied before h is moved into the store.
  std::string id = h.ID;
  (void)store->Update([&](LocalFile& d) { upsert(d.Vault.Hosts, std::move(h)); });
  scheduleSync();
  writeJSON(w, json::object{{"id", id}});
}

void App::snippets(HttpResponse& w, HttpRequest& r) {
  if (r.method() == "DELETE")
    return answerDelete(*this, w, r,
                        [](LocalFile& d) -> List<Snippet>& { return d.Vault.Snippets; });
  if (r.method() != "POST") return fail(w, 405, "method");
  Snippet s;
  // Name and command must both be non-empty.
  if (!readJSON(r, s) || s.Name.empty() || s.Command.empty())
    return fail(w, 400, "name and command required");
  if (s.ID.empty()) s.ID = newID();
  s.UpdatedAt = nowMs();
  std::string id = s.ID;
  (void)store->Update([&](LocalFile& d) { upsert(d.Vault.Snippets, std::move(s)); });
  scheduleSync();
  writeJSON(w, json::object{{"id", id}});
}
