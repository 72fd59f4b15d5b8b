/*
 * Each key keeps a queue of failure times in milliseconds, and a key is refused once the times
 * still inside the window reach the limit. blocked and failed both drop expired times from the
 * keys they touch, under one mutex. failed also sweeps the whole table at most once per window,
 * removing keys that have no live failures left. Time comes only from the injected clock.
 */
#include "syncd/rate_limiter.h"

#include <chrono>

namespace syncd {

int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

RateLimiter::RateLimiter(size_t limit, int64_t windowMs, Clock clock)
    : limit_(limit), windowMs_(windowMs), clock_(std::move(clock)) {}

// A failure exactly windowMs old is already gone: with a 900000 ms window, a failure at 1000
// leaves the queue at now 901000.
void RateLimiter::expire(std::deque<int64_t>& times, int64_t now) const {
  while (!times.empty() && now - times.front() >= windowMs_) times.pop_front();
}

bool RateLimiter::blocked(std::initializer_list<std::string_view> keys) {
  int64_t now = clock_();
  std::lock_guard lock(mu_);
  for (auto key : keys) {
    auto it = failures_.find(std::string(key));
    if (it == failures_.end()) continue;
    expire(it->second, now);
    // The count is taken after expiry, so with limit 10 the tenth failure still inside the window
    // blocks the key.
    if (it->second.size() >= limit_) return true;
  }
  return false;
}

void RateLimiter::failed(std::initializer_list<std::string_view> keys) {
  int64_t now = clock_();
  std::lock_guard lock(mu_);
  for (auto key : keys) {
    auto& times = failures_[std::string(key)];
    expire(times, now);
    times.push_back(now);
  }
  // Keys whose failures have all left the window are dropped now and then, so
  // the table holds only what can still refuse someone.
  if (now - lastSweep_ >= windowMs_) sweep(now);
}

void RateLimiter::sweep(int64_t now) {
  lastSweep_ = now;
  for (auto it = failures_.begin(); it != failures_.end();) {
    expire(it->second, now);
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
}

}  // namespace syncd
