#pragma once
// The sync protocol: routes each request to an account or vault operation and
// answers with a status and a JSON body. Knows nothing of HTTP framing or of
// the database behind Storage.
#include <cstdint>
#include <functional>
#include <string>

#include "syncd/rate_limiter.h"
#include "syncd/storage.h"

namespace syncd {

struct Request {
  std::string method;  // "GET", "POST", …
  std::string path;    // without the query
  std::string authorization;
  std::string body;
  std::string client;  // the client's network address
};

struct Reply {
  int status = 200;
  std::string body;
};

// The largest answer a client reads; a vault whose download would not fit is
// refused at upload.
constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;

struct ServiceOptions {
  int64_t sessionIdleMs = int64_t(30) * 24 * 3600 * 1000;
  size_t failureLimit = 10;
  int64_t failureWindowMs = int64_t(15) * 60 * 1000;
  RateLimiter::Clock steadyClock = steadyMs;
  std::function<int64_t()> wallClock;  // milliseconds since the epoch; the system's when empty
};

class Service {
 public:
  Service(Storage& storage, ServiceOptions options = {});
  Reply handle(const Request& r);

 private:
  // A register or login request that may go on: its normalised address, the
  // raw authentication key and its rate-limit keys.
  struct Attempt {
    std::string email, key, addressKey, clientKey;
  };
  std::expected<Attempt, Reply> admit(const Request& r);
  Reply failed(const Attempt& a, int status, std::string text);
  Reply signUp(const Request& r);
  Reply signIn(const Request& r);
  Reply signOut(const Request& r);
  Reply download(const Request& r);
  Reply upload(const Request& r);
  // The account of the request's bearer token, or the answer that refuses it.
  std::expected<int64_t, Reply> session(const Request& r);
  Reply storageFailure(const Error& e);
  int64_t now() const { return options_.wallClock(); }

  Storage& storage_;
  ServiceOptions options_;
  RateLimiter limiter_;
};

// The address as clients send it (trimmed, ASCII letters lower-cased), or
// nothing when it is not an address: no "@", no "." after the first "@", a
// control character, or longer than 254 bytes.
std::optional<std::string> normaliseEmail(std::string_view raw);

}  // namespace syncd
