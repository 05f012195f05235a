#pragma once
// Desktop entries (.desktop files) in the freedesktop.org desktop-entry format, and the
// per-user folders they live in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

// $XDG_CONFIG_HOME and $XDG_DATA_HOME, or their defaults under $HOME.
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_data_home();

// The running program's absolute path (/proc/self/exe).
std::string program_path();

// One argument of an Exec line: quoted when it needs it, '%' doubled, and escaped for the
// entry's string syntax.
std::string desktop_exec_arg(std::string_view arg);
// The Exec value: the program and its arguments (`extra` is appended unquoted, e.g. "%u").
std::string desktop_exec_line(std::string_view program, const std::vector<std::string>& args,
                              std::string_view extra = {});

// The value of `key` in the [Desktop Entry] group, or nothing.
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key);

}  // namespace quillory
