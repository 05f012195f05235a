#pragma once
// Time for the program's rules, so tests can drive it.
#include <chrono>
#include <cstdint>

namespace quillory {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock milliseconds since the epoch (may go back when the user changes the time).
  virtual std::int64_t now_ms() const = 0;
  // Monotonic time for waits and timeouts.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The real clock.
Clock& system_clock();

}  // namespace quillory
