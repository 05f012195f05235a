#pragma once
// Error reports to the error-reporting service: message events (error or fatal) with the
// release and the scope tags, sent as envelopes over HTTPS from a worker thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/api/report_transport.hpp"
#include "shell/api/result.hpp"

namespace quillory {

// The text with each local path cut to its file name ("/home/ann/x/app-store.json" -> "app-store.json"),
// as every report is sent.
std::string strip_local_paths(std::string_view text);

enum class ReportLevel { Error, Fatal };
std::string_view report_level_name(ReportLevel level);

// scheme://public_key[:secret]@host[:port]/[path/]project_id
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string secret_key;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // between the host and the project id, without slashes at either end
  std::string project_id;

  static std::optional<Dsn> parse(std::string_view text);
  std::string envelope_url() const;
  std::string auth_header(std::string_view client) const;
};

struct ReportEvent {
  std::string event_id;  // 32 lower-case hex digits
  double timestamp = 0;  // seconds since the epoch
  ReportLevel level = ReportLevel::Error;
  std::string release;
  std::string message;
  std::vector<std::pair<std::string, std::string>> tags;  // in the order they were set
};

// The envelope body: its header line, the item header line, the event payload.
std::string build_envelope(const ReportEvent& event);

// The client: queues events and sends them in order on its own thread, so no caller waits for
// the network (a fatal report waits for its flush, with a time limit).
class ErrorReporter {
 public:
  ErrorReporter(Dsn dsn, std::string release, std::unique_ptr<ReportTransport> transport);
  ~ErrorReporter();  // sends what is queued (up to the shutdown limit), then stops
  ErrorReporter(const ErrorReporter&) = delete;
  ErrorReporter& operator=(const ErrorReporter&) = delete;

  void set_tag(std::string key, std::string value);
  void capture_message(std::string text, ReportLevel level);
  // Waits until everything queued so far has been sent or dropped; false on time-out.
  bool flush(std::chrono::milliseconds limit);

  static constexpr std::size_t kQueueLimit = 64;
  static constexpr std::chrono::milliseconds kShutdownLimit{2000};

 private:
  struct Core;  // shared with the worker, so a send that hangs past shutdown touches nothing freed
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

// ---- The process-wide client ----

// "quillory@0.2.5", composed once.
const std::string& release_name();

// Keeps the process-wide client alive; releasing it flushes and closes the client.
class ErrorReportingGuard {
 public:
  ErrorReportingGuard() = default;
  ErrorReportingGuard(ErrorReportingGuard&& other) noexcept : active_(other.active_) { other.active_ = false; }
  ErrorReportingGuard& operator=(ErrorReportingGuard&&) = delete;
  ~ErrorReportingGuard();
  bool is_active() const { return active_; }

 private:
  friend ErrorReportingGuard init_error_reporting(std::string_view, const std::string&,
                                                  std::unique_ptr<ReportTransport>);
  explicit ErrorReportingGuard(bool active) : active_(active) {}
  bool active_ = false;
};

// Starts the client. An empty or unusable DSN leaves it inactive (reports are then dropped).
ErrorReportingGuard init_error_reporting(std::string_view dsn, const std::string& release,
                                         std::unique_ptr<ReportTransport> transport = nullptr);
bool error_reporting_active();
// Sets runtime, app_version, os and arch on the process-wide scope.
void configure_error_scope();
// Sends a message event; never blocks on the network, never fails.
void capture_message(const std::string& text, ReportLevel level);
bool flush_error_reports(std::chrono::milliseconds limit);

// Logs "[SENTRY] " + context + ": " + detail at error level and reports the joined text.
void report_error(std::string_view context, std::string_view detail);

}  // namespace quillory
