#include "lib/logging.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace quillory {

namespace {

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static auto sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    return dist;
  }();
  return sink;
}

spdlog::logger& named(const char* name) {
  auto existing = spdlog::get(name);
  if (existing) return *existing;
  static std::mutex m;
  std::lock_guard lock(m);
  if (auto again = spdlog::get(name)) return *again;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v");
  logger->set_level(spdlog::level::info);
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

void init_logging(const std::filesystem::path& log_dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    try {
      auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((log_dir / "quillory.log").string(),
                                                                          kLogFileLimitBytes, 1);
      shared_sink()->add_sink(file);
    } catch (const spdlog::spdlog_ex& e) {
      log_lib().error("[STARTUP] Cannot open the log file: {}", e.what());
    }
  });
}

}  // namespace quillory
