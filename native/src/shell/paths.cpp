#include "shell/paths.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace quillory {

namespace {

std::filesystem::path xdg(const char* var, const char* fallback_under_home) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / fallback_under_home;
}

std::filesystem::path ensure_private_dir(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  ::chmod(p.c_str(), 0700);
  return p;
}

}  // namespace

std::filesystem::path user_data_dir(const std::string& identifier) {
  return ensure_private_dir(xdg("XDG_DATA_HOME", ".local/share") / identifier);
}

std::filesystem::path user_log_dir(const std::string& identifier) {
  auto base = ensure_private_dir(xdg("XDG_STATE_HOME", ".local/state") / identifier);
  return ensure_private_dir(base / "logs");
}

}  // namespace quillory
