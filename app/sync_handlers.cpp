// "/api/sync/" and the two ways syncs start on their own: the delayed sync
// after vault changes and the periodic loop. syncMu guards only the timer and
// the last error; it is never held during a sync or with the store's lock.
#include "app/api.h"
#include "app/app.h"
#include "store/store.h"
#include "sync/sync_timer.h"
#include "sync/syncer.h"

namespace {

struct SignInRequest {
  std::string Email, Password;
  bool Create = false;
  static constexpr auto fields() {
    return std::tuple{field("email", &SignInRequest::Email),
                      field("password", &SignInRequest::Password),
                      field("create", &SignInRequest::Create)};
  }
};

std::string errorText(const Status& st) {
  return st ? std::string() : st.error().message();
}

}  // namespace

void App::syncH(HttpResponse& w, HttpRequest& r) {
  std::string_view action = r.path().substr(std::string_view("/api/sync/").size());
  Status st;
  if (action == "now") {
    st = syncer->Sync();
  } else if (action == "signin") {
    SignInRequest req;
    // A body that cannot be read signs in with nothing, which is "BAD_EMAIL".
    if (!readJSON(r, req)) req = SignInRequest{};
    st = syncer->SignIn(req.Email, req.Password, req.Create);
  } else if (action == "signout") {
    st = syncer->SignOut();
  }
  {
    std::lock_guard lock(syncMu);
    syncErr = errorText(st);
  }
  if (!st) return fail(w, 400, st.error().message());
  writeJSON(w, okAnswer());
}

void App::scheduleSync() {
  if (store->Snapshot().Sync.Token.empty()) return;
  std::lock_guard lock(syncMu);
  if (syncSchedule->closed()) return;
  if (syncTimer) syncTimer->stop();
  syncTimer = std::make_unique<SyncTimer>(*syncSchedule, [this] {
    Status st = syncer->Sync();
    std::lock_guard lock(syncMu);
    syncErr = errorText(st);
  });
}

void App::syncLoop() {
  do {
    if (store->Snapshot().Sync.Token.empty()) continue;
    // A success leaves an earlier failure's text for the page to see.
    if (Status st = syncer->Sync(); !st) {
      std::lock_guard lock(syncMu);
      syncErr = st.error().message();
    }
  } while (syncSchedule->pause());
}

void App::stopSyncing() {
  syncSchedule->close();
  {
    std::lock_guard lock(syncMu);
    if (syncTimer) syncTimer->stop();
  }
  syncSchedule->waitForTimers();
}
