#pragma once
// What the sync tests talk to: the independent Python peer, a scripted sync
// service, the real sync service, and the program's own API on loopback.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "sync/http_client.h"
#include "tests/support/syncd_process.h"
#include "tests/support/test_dirs.h"

std::string toHex(std::string_view bytes);
std::string fromHex(std::string_view hex);

// Runs tests/sync/peer.py with these arguments and input; its standard output
// without the final line end, or the exit status as an error.
Result<std::string> python(const std::vector<std::string>& args, std::string_view input = "");

struct SeenRequest {
  std::string method, path, authorization, contentType, body;
};
struct CannedAnswer {
  int status = 200;
  std::string body;
};

// A loopback server whose answers a test scripts, recording every request.
class FakeService {
 public:
  using Script = std::function<CannedAnswer(const SeenRequest&)>;
  explicit FakeService(Script script);
  std::string url() const { return url_; }
  std::vector<SeenRequest> seen() const;
  void setScript(Script script);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::string url_;
};

// A listener that accepts connections and never answers.
class SilentService {
 public:
  SilentService();
  ~SilentService();
  std::string url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// The real nimbrel-syncd on a free port with a fresh database.
class SyncService {
 public:
  SyncService();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(process_.port); }

 private:
  TempDir dir_;
  SyncdProcess process_;
};

// An installation: the application object in its own data folder, serving its
// API on loopback.
class Installation {
 public:
  Installation();
  ~Installation();
  App& app() { return *app_; }
  // A request to the API with the session token in the header.
  HttpAnswer request(const std::string& method, const std::string& target,
                     const std::string& body = "", const std::string& contentType = "");
  void setCloud(const std::string& url);

 private:
  TempDir dir_;
  App* app_ = nullptr;  // lives as long as its server thread: the rest of the process
  std::string base_;
};
