#pragma once
// Captures what a logger writes while the object lives: level and message text.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillory::test_support {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(spdlog::logger& logger) : logger_(logger), sink_(std::make_shared<Sink>()) {
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l.text);
    return out;
  }
  bool has(const std::string& text) const {
    for (auto& l : lines())
      if (l.text == text) return true;
    return false;
  }
  bool has(spdlog::level::level_enum level, const std::string& text) const {
    for (auto& l : lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }
  int count_containing(const std::string& part) const {
    int n = 0;
    for (auto& l : lines())
      if (l.text.find(part) != std::string::npos) ++n;
    return n;
  }
  void clear() { sink_->clear(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogLine> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back(LogLine{msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<LogLine> lines_;
  };

  spdlog::logger& logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace quillory::test_support
