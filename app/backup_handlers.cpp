// "/api/backup/": the whole vault out as one password-sealed file, and such a
// file merged back in.
#include "app/api.h"
#include "app/app.h"
#include "store/store.h"
#include "sync/backup.h"
#include "sync/merge.h"

namespace {

constexpr size_t kMaxBackupBody = 16 * 1024 * 1024;
constexpr size_t kMaxFormBody = 64 * 1024;

// The first value of a field of a form-encoded body; "" when absent.
std::string formValue(std::string_view body, std::string_view name) {
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    size_t eq = pair.find('=');
    if (urlDecode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : urlDecode(pair.substr(eq + 1));
  }
  return {};
}

// At most limit bytes of the body; the rest stays unread.
Result<std::string> readUpTo(HttpRequest& r, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    auto n = r.readSome(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

size_t recordCount(const VaultData& v) {
  return v.Hosts.size() + v.Keys.size() + v.Snippets.size() + v.Forwards.size();
}

}  // namespace

void App::backupH(HttpResponse& w, HttpRequest& r) {
  std::string_view action = r.path().substr(std::string_view("/api/backup/").size());
  if (action == "export") {
    VaultData vault = store->Snapshot().Vault;
    // The password comes only from the body: addresses end up in histories.
    auto body = r.readBody(kMaxFormBody);
    if (!body) return fail(w, 500, body.error().message());
    auto file = exportBackup(formValue(*body, "password"), vault);
    if (!file) return fail(w, 500, file.error().message());
    w.setHeader("Content-Disposition", "attachment; filename=\"nimbrel-backup.json\"");
    w.setHeader("Content-Type", "application/json");
    return w.send(200, *file);
  }
  if (action == "import") {
    std::string password = r.query("password");
    auto body = readUpTo(r, kMaxBackupBody);
    if (!body) return fail(w, 400, body.error().message());
    auto vault = importBackup(*body, password);
    if (!vault) return fail(w, 400, vault.error().message());
    // A failed save keeps the merge in memory for the next one.
    (void)store->Update([&](LocalFile& d) { d.Vault = mergeVault(d.Vault, *vault); });
    scheduleSync();
    return writeJSON(w, json::object{{"items", recordCount(*vault)}});
  }
  w.send(200, "");
}
