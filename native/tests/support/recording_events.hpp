/*
 * Appends events with their payloads in order of arrival and passes them on to no listener. The
 * mutex lets other threads emit while the test reads, which is why events() hands out a copy.
 */
#pragma once
// An event sink that records what it is sent.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/api/app_handle.hpp"

namespace quillory::test_support {

class RecordingEvents : public EventSink {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    // Compares the whole event name and ignores the payload.
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.first == name; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace quillory::test_support
