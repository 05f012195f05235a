#pragma once

#include <spdlog/spdlog.h>

namespace quillory {

// The program's own logger, whose lines reach the log file; the default one (standard output)
// before the program has set its logging up.
inline spdlog::logger& program_log() {
  auto named = spdlog::get("quillory_lib");
  return named ? *named : *spdlog::default_logger();
}

}  // namespace quillory
