#pragma once
// When syncs run: the delayed sync after vault changes (a one-shot timer that
// a newer request replaces) and the periodic loop's pause, with the threads of
// fired timers counted so the application can wait for them before it ends.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class SyncSchedule {
 public:
  // Both can be shortened before the first use (the tests do).
  std::chrono::milliseconds delay{std::chrono::seconds(3)};
  std::chrono::milliseconds period{std::chrono::seconds(180)};

  // Waits one period; false, at once, after close().
  bool pause();
  // Ends the periodic loop's pause and refuses new timers.
  void close();
  bool closed() const;
  // Blocks until every timer thread has ended.
  void waitForTimers();

 private:
  friend class SyncTimer;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int timers_ = 0;
};

class SyncTimer {
 public:
  // After the schedule's delay, unless stopped first, runs action on a thread
  // of its own.
  SyncTimer(SyncSchedule& schedule, std::function<void()> action);
  ~SyncTimer() { stop(); }
  SyncTimer(const SyncTimer&) = delete;
  SyncTimer& operator=(const SyncTimer&) = delete;

  // A timer that has not fired never runs its action; one that has runs on.
  void stop();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  std::shared_ptr<State> state_;
};
