#pragma once
// A small blocking HTTP/1.1 client for tests and benchmarks: one keep-alive
// connection to a port on 127.0.0.1, one request at a time, and a failure
// rather than a hang when the server stays silent for 30 seconds.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

struct LoopbackAnswer {
  int status = 0;
  std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class LoopbackClient {
 public:
  static Result<LoopbackClient> Connect(uint16_t port);
  LoopbackClient(LoopbackClient&&) noexcept;
  LoopbackClient& operator=(LoopbackClient&&) noexcept;
  ~LoopbackClient();

  // Sends one request (with Content-Length, and the headers given) and reads
  // the whole answer.
  Result<LoopbackAnswer> send(std::string_view method, std::string_view target,
                              std::string_view body = {}, const HttpHeaders& headers = {});
  // Writes the bytes as they are and reads one answer: for requests no proper
  // client would send.
  Result<LoopbackAnswer> sendRaw(std::string_view bytes);

 private:
  struct Impl;
  explicit LoopbackClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
