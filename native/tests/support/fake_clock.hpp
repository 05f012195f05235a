/*
 * Keeps a wall time in milliseconds and a steady time point behind one mutex. sleep_for and
 * advance move both by the same amount without waiting, while set_wall_ms moves only the wall
 * time, as a changed system clock would. sleep_for also logs its durations, so a test can check
 * which waits were asked for.
 */
#pragma once
// A clock that moves only when slept on or set by the test.
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "shell/api/clock.hpp"

namespace quillory::test_support {

class FakeClock : public Clock {
 public:
  explicit FakeClock(std::int64_t wall_ms = 1'700'000'000'000, std::chrono::steady_clock::time_point steady = {})
      : wall_ms_(wall_ms), steady_(steady) {}

  std::int64_t now_ms() const override {
    std::lock_guard lock(mutex_);
    return wall_ms_;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    // The hook is copied under the lock but called after its release, because the mutex is not
    // recursive: a hook that calls now_ms() or advance() would otherwise deadlock.
    std::function<void(std::chrono::milliseconds)> hook;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d.count());
      steady_ += d;
      wall_ms_ += d.count();
      hook = on_sleep;
    }
    if (hook) hook(d);
  }

  void set_wall_ms(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    wall_ms_ = ms;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    steady_ += d;
    wall_ms_ += d.count();
  }
  std::vector<std::int64_t> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Adds up a copy from sleeps(), which takes the lock itself: sleeps of 100 and 250 ms give 350.
  // Time moved by advance() does not count.
  std::int64_t slept_ms() const {
    std::int64_t total = 0;
    for (auto s : sleeps()) total += s;
    return total;
  }
  // Runs after each sleep (the steady time has already moved).
  std::function<void(std::chrono::milliseconds)> on_sleep;

 private:
  mutable std::mutex mutex_;
  std::int64_t wall_ms_;
  std::chrono::steady_clock::time_point steady_;
  std::vector<std::int64_t> sleeps_;
};

}  // namespace quillory::test_support
