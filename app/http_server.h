#pragma once
// The loopback HTTP/1.1 server: one thread per connection, keep-alive, 10 s to
// read a request's header and no other time limit.
#include <memory>
#include <string>

#include "app/app.h"
#include "platform/error.h"

class HttpServer {
 public:
  // Opens the listener; port 0 lets the system choose.
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& host, unsigned short port);
  ~HttpServer();
  // The listener's actual address, "127.0.0.1:PORT".
  std::string address() const;
  // Accepts and serves connections until stop().
  void serve(App::Handler handler);
  // Closes the listener and waits until the connections being served have
  // ended, so what their handler refers to may go.
  void stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
