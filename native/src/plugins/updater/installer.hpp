#pragma once
// Hands a verified package to the system installer and starts the program again once this
// process has ended.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/api/result.hpp"

namespace quillory {

// A Debian binary package starts with the ar archive header and its "debian-binary" member.
bool is_debian_package(const std::filesystem::path& file);

// The package's own version, as dpkg-deb reads it from its control file.
Result<std::string> debian_package_version(const std::filesystem::path& file);

// The desktop's authorisation prompt around the package manager, which also pulls in new
// dependencies; nothing is asked beyond the authorisation.
std::vector<std::string> debian_install_command(const std::filesystem::path& package);

// Runs `argv` (no shell) and waits for it; fails unless it exits with 0.
VoidResult run_installer(const std::vector<std::string>& argv);

// Starts `argv` once the process `pid` has ended, so the new instance does not hand its command
// line to this one and end at once.
VoidResult start_after_exit(int pid, const std::vector<std::string>& argv);

// This program's executable as it was when the process started (an upgrade replaces the file).
std::filesystem::path own_executable();

}  // namespace quillory
