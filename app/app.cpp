/*
 * Builds the application object around an opened store. The store is set first, then the
 * connection pool and sync client that take references to it, then the metrics. It also makes
 * fresh session tokens.
 */
#include "app/app.h"

#include "metrics/metrics.h"
#include "platform/random.h"
#include "ssh/conns.h"
#include "ssh/sftp_client.h"
#include "store/store.h"
#include "sync/sync_timer.h"
#include "sync/syncer.h"

App::App(std::string t) : token(std::move(t)), syncSchedule(std::make_unique<SyncSchedule>()) {}
App::~App() {
  // Syncing stops while every member still exists, so delayed syncs already running finish before
  // the members they use are destroyed.
  stopSyncing();
}

Result<std::unique_ptr<App>> App::New(std::string token) {
  return assemble(std::move(token), Store::Open());
}

Result<std::unique_ptr<App>> App::NewIn(std::string token, const std::string& dataDir) {
  return assemble(std::move(token), Store::OpenIn(dataDir));
}

Result<std::unique_ptr<App>> App::assemble(std::string token,
                                           Result<std::unique_ptr<Store>> store) {
  if (!store) return std::unexpected(store.error());
  // The constructor is private, which rules out make_unique; the raw new is owned by the
  // unique_ptr at once.
  std::unique_ptr<App> app(new App(std::move(token)));
  app->store = std::move(*store);
  app->conns = std::make_unique<Conns>(*app->store);
  app->syncer = std::make_unique<Syncer>(*app->store);
  app->metrics = std::make_unique<Metrics>();
  return app;
}

std::string newToken() {
  return hexLower(randomBytes(24));
}
