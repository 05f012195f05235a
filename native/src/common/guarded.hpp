#pragma once
// A process-wide value behind its own mutex, with a failed flag that is set when a holder of the
// lock lets an exception escape. Each user decides what a set flag means for it.
#include <mutex>
#include <optional>
#include <utility>

namespace quillory {

// What every guarded value answers once a holder of its lock has failed.
inline constexpr const char* kFailedLockText = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  explicit Guarded(T initial = T{}) : initial_(initial), value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(value, failed) under the lock. An exception leaving fn marks the lock failed.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    try {
      return std::forward<F>(fn)(value_, failed_);
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

  // Copies the value; nothing when a holder failed.
  std::optional<T> load() const {
    std::lock_guard lock(mutex_);
    if (failed_) return std::nullopt;
    return value_;
  }

  // Copies the value, or answers `if_failed` when a holder failed.
  T load_or(T if_failed) const {
    std::lock_guard lock(mutex_);
    return failed_ ? std::move(if_failed) : value_;
  }

  // Stores the value whatever the flag says.
  void store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  bool failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  // Tests only: put the value back to its start and clear the flag, or set the flag.
  void reset() {
    std::lock_guard lock(mutex_);
    value_ = initial_;
    failed_ = false;
  }
  void mark_failed() {
    std::lock_guard lock(mutex_);
    failed_ = true;
  }

 private:
  mutable std::mutex mutex_;
  const T initial_;
  T value_;
  bool failed_ = false;
};

}  // namespace quillory
