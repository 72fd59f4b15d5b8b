#pragma once
// Sliding-window limit on failed sign-ins: once a key (an e-mail address, a
// client address) has failed `limit` times within the window, it is refused
// until its oldest failure leaves the window.
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace syncd {

class RateLimiter {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds on a steady scale

  RateLimiter(size_t limit, int64_t windowMs, Clock clock);

  // True when any of the keys has used up its failures within the window.
  bool blocked(std::initializer_list<std::string_view> keys);
  // Counts one failure against every key.
  void failed(std::initializer_list<std::string_view> keys);

 private:
  void expire(std::deque<int64_t>& times, int64_t now) const;
  void sweep(int64_t now);

  const size_t limit_;
  const int64_t windowMs_;
  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<int64_t>> failures_;
  int64_t lastSweep_ = 0;
};

// The process's steady clock in milliseconds.
int64_t steadyMs();

}  // namespace syncd
