/*
 * Adds its own sink to the logger when built and takes it off again when destroyed, so the logger
 * must outlive the capture. The queries work on a copy that lines() takes under the sink's mutex,
 * so messages may keep arriving while a query walks its copy.
 */
#pragma once
// Captures what a logger writes while the object lives: level and message text. Given a level,
// the logger writes from that level on meanwhile.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillory::test_support {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(spdlog::logger& logger, std::optional<spdlog::level::level_enum> level = std::nullopt)
      : logger_(logger), sink_(std::make_shared<Sink>()), old_level_(logger.level()) {
    // Appended to the sinks already there, which go on receiving the messages too.
    logger_.sinks().push_back(sink_);
    if (level) logger_.set_level(*level);
  }
  ~LogCapture() {
    auto& sinks = logger_.sinks();
    // Compares shared pointers, so only this capture's sink goes and the others keep their order.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    // Runs even when no level was given, so a level set on the logger during the capture is undone
    // as well.
    logger_.set_level(old_level_);
  }
  // A copy would share the sink, and its destructor would take that sink off the logger while the
  // original still captures.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l.text);
    return out;
  }
  // Matches the whole message text; count_containing is the one that looks for a part.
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
  // How many lines read exactly "<level> <text>" ("info Poll #1", "warning ...").
  int count(const std::string& line) const {
    int n = 0;
    for (auto& l : lines())
      if (leveled(l) == line) ++n;
    return n;
  }
  // Every line as "<level> <text>\n".
  std::string text() const {
    std::string out;
    for (auto& l : lines()) out += leveled(l) + "\n";
    return out;
  }
  // Counts lines, not occurrences: a line "retry, retry" adds 1 for "retry".
  int count_containing(const std::string& part) const {
    int n = 0;
    for (auto& l : lines())
      if (l.text.find(part) != std::string::npos) ++n;
    return n;
  }
  void clear() { sink_->clear(); }

 private:
  static std::string leveled(const LogLine& l) {
    auto name = spdlog::level::to_string_view(l.level);
    return std::string(name.data(), name.size()) + " " + l.text;
  }

  // base_sink holds mutex_ while it calls sink_it_, which therefore must not lock it again;
  // lines() and clear() are called from outside and lock it themselves.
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
      // The payload is a view that need not outlive this call, so the text is copied. It is the
      // bare message, without the pattern a formatter would add.
      lines_.push_back(LogLine{msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<LogLine> lines_;
  };

  spdlog::logger& logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace quillory::test_support
