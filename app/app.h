#pragma once
// The one application object: it owns the store, the connection pool, the sync
// client, the metrics state, the session token, the SFTP client cache and the
// delayed-sync state. Every API operation is a method of App named after its route.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "store/records.h"

class Store;
class Conns;
class Syncer;
class Metrics;
class SftpClient;
class SyncTimer;
class SyncSchedule;
class HttpRequest;
class HttpResponse;
class SshConn;

class App {
 public:
  using Handler = std::function<void(HttpResponse&, HttpRequest&)>;

  ~App();
  // Opens the store and builds everything else; the store's error unchanged on failure.
  static Result<std::unique_ptr<App>> New(std::string token);
  static Result<std::unique_ptr<App>> NewIn(std::string token, const std::string& dataDir);

  // The handler for the whole server: routes, the token guard and the page's files.
  Handler handler();

  // The pooled connection of a saved server (not deleted), with its record.
  Result<std::pair<std::shared_ptr<SshConn>, Host>> clientFor(const std::string& id,
                                                              const std::string& password);

  // Asks for one sync 3 s after the last of a burst of vault changes.
  void scheduleSync();
  // The periodic sync loop; runs on the calling thread until stopSyncing().
  void syncLoop();
  // Ends the periodic loop, cancels the pending delayed sync and waits for
  // delayed syncs already running; the destructor does it too.
  void stopSyncing();

  // Operations, one per route.
  void state(HttpResponse& w, HttpRequest& r);
  void settings(HttpResponse& w, HttpRequest& r);
  void hosts(HttpResponse& w, HttpRequest& r);
  void snippets(HttpResponse& w, HttpRequest& r);
  void keys(HttpResponse& w, HttpRequest& r);
  void installKey(HttpResponse& w, HttpRequest& r);
  void connect(HttpResponse& w, HttpRequest& r);
  void trust(HttpResponse& w, HttpRequest& r);
  void exec(HttpResponse& w, HttpRequest& r);
  void metricsH(HttpResponse& w, HttpRequest& r);
  void sftpH(HttpResponse& w, HttpRequest& r);
  void syncH(HttpResponse& w, HttpRequest& r);
  void backupH(HttpResponse& w, HttpRequest& r);
  void term(HttpResponse& w, HttpRequest& r);

  // The token guard: constant-time comparison of the request's token.
  bool authorized(const HttpRequest& r) const;

  // Members in the order the application object lists them.
  std::unique_ptr<Store> store;
  std::unique_ptr<Conns> conns;
  std::unique_ptr<Syncer> syncer;
  std::unique_ptr<Metrics> metrics;
  const std::string token;
  std::mutex sftpMu;
  std::map<std::string, std::shared_ptr<SftpClient>> sftps;
  std::unique_ptr<SyncTimer> syncTimer;
  std::mutex syncMu;
  std::string syncErr;
  // The delay and period of syncs and the threads of fired timers.
  std::unique_ptr<SyncSchedule> syncSchedule;

 private:
  explicit App(std::string t);
  // Builds everything around an opened store; the store's error unchanged.
  static Result<std::unique_ptr<App>> assemble(std::string token,
                                               Result<std::unique_ptr<Store>> store);
};

// A fresh session token: 24 random bytes as 48 lower-case hexadecimal characters.
std::string newToken();
