/*
 * Implements the clock interface on the standard library's clocks, with one stateless instance
 * shared by all callers.
 */
#include <thread>

#include "shell/api/clock.hpp"

namespace quillory {

namespace {
class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    using namespace std::chrono;
    // Wall-clock time can jump when the system time is set, so measure intervals with
    // steady_now().
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace quillory
