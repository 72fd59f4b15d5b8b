#pragma once
// The sync client's HTTP transport over libcurl: one request at a time per
// call, any number of calls at once, each bounded as a whole by the time limit.
#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"

struct HttpAnswer {
  long status = 0;
  std::string body;     // at most the client's answer limit; the rest is never read
  std::string headers;  // the final answer's header lines as received
};

class HttpClient {
 public:
  HttpClient(std::chrono::milliseconds timeout, size_t maxAnswer);

  // An error only when no answer arrived (address unusable, connection failed,
  // time limit reached before the status line and headers). A failure while
  // reading the body keeps what was read.
  Result<HttpAnswer> send(const std::string& method, const std::string& url,
                          const std::vector<std::string>& headers, const std::string* body) const;

 private:
  std::chrono::milliseconds timeout_;
  size_t maxAnswer_;
};
