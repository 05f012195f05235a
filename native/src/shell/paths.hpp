#pragma once
// Per-user folders named after the program's identifier.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "shell/api/result.hpp"

namespace quillory {

// $HOME when it names an absolute folder, else the home folder of the password database.
std::filesystem::path home_dir();

// $XDG_DATA_HOME/<identifier> (store files, window state), created 0700 on first use.
std::filesystem::path user_data_dir(const std::string& identifier);
// $XDG_STATE_HOME/<identifier>/logs, created 0700 on first use.
std::filesystem::path user_log_dir(const std::string& identifier);

// A folder the program keeps private files in must be a folder of `owner` that neither group nor
// others may write; otherwise another user could swap or read what the program writes there.
// A folder that is ours but readable by others is tightened to 0700.
VoidResult check_private_dir(const std::filesystem::path& dir, uid_t owner);

}  // namespace quillory
