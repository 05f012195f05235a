#pragma once
// The process's loggers: `quillory_lib`, `quillory_lib::clipboard_poller` and `webview`, writing to
// standard output and, once init_logging has run, to a size-limited file in the log folder.
#include <spdlog/spdlog.h>

#include <filesystem>

namespace quillory {

inline constexpr std::size_t kLogFileLimitBytes = 40000;

spdlog::logger& log_lib();
spdlog::logger& log_poller();
spdlog::logger& log_webview();

// Adds the file sink (quillory.log in `log_dir`, limited to kLogFileLimitBytes). Safe to call once.
void init_logging(const std::filesystem::path& log_dir);

}  // namespace quillory
