#pragma once
// The process's loggers: `quillory_lib`, `quillory_lib::clipboard_poller` and `webview`, writing to
// standard output and, once init_logging has run, to a size-limited file in the log folder.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quillory {

inline constexpr std::size_t kLogFileLimitBytes = 40000;

spdlog::logger& log_lib();
spdlog::logger& log_poller();
spdlog::logger& log_webview();

// The text with every control character written out (a line break as \n, ESC as \x1b, U+2028 as
// \u2028), so that text from outside (the page, the backend, the clipboard) stays on its one log line.
std::string escape_control_characters(std::string_view text);

// Adds the file sink (quillory.log in `log_dir`, limited to kLogFileLimitBytes). Safe to call once.
void init_logging(const std::filesystem::path& log_dir);

}  // namespace quillory
