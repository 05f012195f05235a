#pragma once
// Per-user folders named after the program's identifier.
#include <filesystem>
#include <string>

namespace quillory {

// $XDG_DATA_HOME/<identifier> (store files, window state), created 0700 on first use.
std::filesystem::path user_data_dir(const std::string& identifier);
// $XDG_STATE_HOME/<identifier>/logs, created 0700 on first use.
std::filesystem::path user_log_dir(const std::string& identifier);

}  // namespace quillory
