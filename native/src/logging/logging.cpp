/*
 * Sends the messages of a few named spdlog loggers through one shared sink, which prints them to
 * standard output and, once a file is open, writes them there too. The sink escapes control
 * characters before passing a message on, so both outputs get the same text. Messages logged
 * before init_logging wait in a bounded queue; opening the file replays them, and a failed open
 * throws them away. Loggers and sink are created on first use, so logging works before
 * init_logging.
 */
#include "logging/logging.hpp"

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quillory {

// Works on UTF-8 bytes with up to two bytes of look-ahead. Past the end the look-ahead reads as 0,
// so a sequence cut short at the end matches no multi-byte case and is copied as it is.
// Backslashes are not escaped: the result is for reading, not for decoding.
std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char hex[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // U+0080 to U+009F (NEL among them)
      std::snprintf(hex, sizeof hex, "\\u%04x", next);
      out += hex;
      // Skips the second byte too, which would otherwise be copied as a stray continuation byte.
      ++i;
    } else if (c == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) {  // U+2028, U+2029
      out += third == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// A quick test that spares most messages a copy. It may say yes needlessly, since 0xc2 and 0xe2
// also start ordinary characters (the euro sign is e2 82 ac), and escaping then returns the same
// text. It must cover the first byte of each sequence that escape_control_characters rewrites.
bool has_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == 0xc2 || c == 0xe2) return true;
  }
  return false;
}

constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v";
// Lines logged before the log folder is known are kept and written first when the file opens.
constexpr std::size_t kEarlyLines = 512;

class ProcessSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ProcessSink() : stdout_(std::make_shared<spdlog::sinks::stdout_sink_mt>()) { stdout_->set_pattern(kPattern); }

  // Takes the base_sink mutex that log() holds around sink_it_, so no new message can slip in
  // between the replay and the switch to the file.
  void open_file(std::shared_ptr<spdlog::sinks::sink> file) {
    std::lock_guard lock(mutex_);
    file->set_pattern(kPattern);
    // These messages were escaped and printed when they arrived, so they go straight to the file
    // and not through sink_it_ again.
    for (const auto& msg : early_) file->log(msg);
    file->flush();
    early_.clear();
    file_ = std::move(file);
  }

  // Without a log file, stop keeping early lines.
  void drop_early() {
    std::lock_guard lock(mutex_);
    early_.clear();
    keep_early_ = false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& given) override {
    // Every line stays one line, whatever text from outside it carries.
    std::string escaped;
    // A log_msg holds views, not text. `escaped` is declared outside the if so that the payload
    // stays valid until the last use of msg.
    spdlog::details::log_msg msg = given;
    if (has_control_characters({given.payload.data(), given.payload.size()})) {
      escaped = escape_control_characters({given.payload.data(), given.payload.size()});
      msg.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    }
    stdout_->log(msg);
    if (file_) {
      file_->log(msg);
    } else if (keep_early_) {
      // When the queue is full the oldest message goes: the 513th pushes out the first.
      if (early_.size() == kEarlyLines) early_.pop_front();
      // The buffer type copies the text, which the caller's message guarantees only for the length
      // of this call.
      early_.emplace_back(msg);
    }
  }
  void flush_() override {
    stdout_->flush();
    if (file_) file_->flush();
  }
  // Setting a pattern or formatter on a logger reaches its sinks; ignoring it here keeps kPattern
  // on both outputs.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<spdlog::sinks::sink> stdout_;
  std::shared_ptr<spdlog::sinks::sink> file_;
  std::deque<spdlog::details::log_msg_buffer> early_;
  bool keep_early_ = true;
};

std::shared_ptr<ProcessSink> shared_sink() {
  static auto sink = std::make_shared<ProcessSink>();
  return sink;
}

// Looks the name up again under the lock, because two threads can both miss the first look-up and
// spdlog throws when a name is registered twice. The registry's shared pointer keeps the returned
// reference alive.
spdlog::logger& named(const char* name) {
  auto existing = spdlog::get(name);
  if (existing) return *existing;
  static std::mutex m;
  std::lock_guard lock(m);
  if (auto again = spdlog::get(name)) return *again;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  logger->set_level(spdlog::level::info);
  // Same level as the threshold above, so each message that is let through is also flushed at
  // once.
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return *logger;
}

}  // namespace

spdlog::logger& log_lib() {
  static spdlog::logger& l = named("quillory_lib");
  return l;
}
spdlog::logger& log_poller() {
  static spdlog::logger& l = named("quillory_lib::clipboard_poller");
  return l;
}
spdlog::logger& log_webview() {
  static spdlog::logger& l = named("webview");
  return l;
}

namespace {

// The file sink opens its files by name and follows links; the log folder is ours alone (checked
// at start), so anything but a regular file under the log's names was planted there: it goes, and
// the sink makes a fresh file. Answers the names removed.
std::vector<std::string> remove_planted_log_files(const std::filesystem::path& log_dir) {
  std::vector<std::string> removed;
  // The names the rotating sink uses when it keeps one old file; they must change together with
  // the file name and count in init_logging.
  for (const char* name : {"quillory.log", "quillory.1.log"}) {
    const auto path = log_dir / name;
    struct stat st {};
    // lstat looks at the link itself; stat would report a link to a regular file as regular. A
    // missing name fails here and is skipped.
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) removed.emplace_back(name);
  }
  return removed;
}

}  // namespace

// The first call decides: a later one does nothing, even with another folder. Names are cleared
// before the sink opens them, and the warnings about that wait in the early queue until the file
// is there.
void init_logging(const std::filesystem::path& log_dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    for (const auto& name : remove_planted_log_files(log_dir))
      log_lib().warn("[STARTUP] Removed {} from the log folder: it was not a regular file", name);
    try {
      shared_sink()->open_file(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          (log_dir / "quillory.log").string(), kLogFileLimitBytes, 1));
    } catch (const spdlog::spdlog_ex& e) {
      // Comes before the error message, which therefore reaches standard output without being
      // queued for a file that will not come.
      shared_sink()->drop_early();
      log_lib().error("[STARTUP] Cannot open the log file: {}", e.what());
    }
  });
}

}  // namespace quillory
