#pragma once
// The service's HTTP/1.1 front: keep-alive connections served by a few
// threads, bounded request bodies, deadlines on reading a request, and every
// complete request handed to one handler. The only place that knows HTTP.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "syncd/service.h"

namespace syncd {

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8787;  // 0: the system picks a free port
  unsigned threads = 4;
  size_t maxBodyBytes = 8 * 1024 * 1024;
  size_t maxConnections = 1024;
  std::chrono::seconds headerTimeout{30};  // from the first byte awaited to the end of the header
  std::chrono::seconds bodyTimeout{120};
  // Behind a reverse proxy on this machine, the client is the last address of
  // X-Forwarded-For rather than the proxy itself.
  bool behindProxy = false;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  static Result<std::unique_ptr<HttpServer>> Listen(const ServerOptions& options, Handler handler);
  ~HttpServer();

  // "host:port" actually bound.
  std::string address() const;
  // Serves until stop() or SIGINT/SIGTERM.
  void run();
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace syncd
