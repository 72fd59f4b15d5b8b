/*
 * Implements the schedule's waits and the one-shot timers. Each timer raises the schedule's
 * counter before its thread starts. The thread lowers it, with a notify, only after the action,
 * and waitForTimers waits on that counter.
 */
#include "sync/sync_timer.h"

#include <thread>

bool SyncSchedule::pause() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, period, [&] { return closed_; });
  return !closed_;
}

void SyncSchedule::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool SyncSchedule::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void SyncSchedule::waitForTimers() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return timers_ == 0; });
}

SyncTimer::SyncTimer(SyncSchedule& schedule, std::function<void()> action)
    : state_(std::make_shared<State>()) {
  {
    std::lock_guard lock(schedule.mu_);
    ++schedule.timers_;
  }
  // The thread holds its own share of State, so it outlives the SyncTimer. The schedule is held by
  // reference and must live until waitForTimers returns; delay is copied when the timer starts.
  std::thread([&schedule, state = state_, delay = schedule.delay, action = std::move(action)] {
    bool fire;
    {
      std::unique_lock lock(state->mu);
      fire = !state->cv.wait_for(lock, delay, [&] { return state->stopped; });
    }
    if (fire) action();
    std::lock_guard lock(schedule.mu_);
    --schedule.timers_;
    schedule.cv_.notify_all();
  }).detach();
}

void SyncTimer::stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  state_->cv.notify_all();
}
