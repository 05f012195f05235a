#pragma once
// The log the platform services write their own lines to: the program's `quillory_lib` logger
// once the program has set it up, the default logger before that.
#include <spdlog/spdlog.h>

namespace quillory {

inline spdlog::logger& platform_log() {
  if (auto l = spdlog::get("quillory_lib")) return *l;
  return *spdlog::default_logger_raw();
}

}  // namespace quillory
