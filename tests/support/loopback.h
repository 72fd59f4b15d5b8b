#pragma once
// A blocking HTTP client for tests, and the real application served in-process
// on a loopback port with its own data folder.
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/http_server.h"
#include "tests/support/test_dirs.h"

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection to "127.0.0.1:PORT".
HttpReply httpCall(const std::string& hostPort, const std::string& method,
                   const std::string& target, const std::string& body = "",
                   const Headers& headers = {});

class TestApp {
 public:
  // A fresh data folder, or an existing one (kept when the TestApp goes).
  TestApp();
  explicit TestApp(const std::string& dataDir);
  ~TestApp();

  // A request with the session token in "X-Token".
  HttpReply call(const std::string& method, const std::string& target,
                 const std::string& body = "");
  const std::string& address() const { return addr_; }
  const std::string& dataDir() const { return dataDir_; }
  App& app() { return *app_; }

 private:
  void start();
  std::unique_ptr<TempDir> temp_;
  std::string dataDir_, addr_;
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};
