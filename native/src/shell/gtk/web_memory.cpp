/*
 * Works out whether GL would run in software, from one environment variable and the device nodes
 * this process may open.
 */
#include "shell/gtk/web_memory.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace quillory {

GlEnvironment system_gl_environment() {
  return GlEnvironment{[](const char* name) { return std::getenv(name); }};
}

bool gl_is_software(const GlEnvironment& env) {
  const char* forced = env.getenv ? env.getenv("LIBGL_ALWAYS_SOFTWARE") : nullptr;
  // "1" forces software; unset, empty, "0" or "false" leaves the decision to the devices.
  if (forced && *forced && std::string_view(forced) != "0" && std::string_view(forced) != "false") return true;
  if (::access(env.nvidia_control.c_str(), R_OK | W_OK) == 0) return false;
  std::error_code ec;
  // A missing folder sets ec and yields no entries, so the answer is software.
  for (const auto& node : std::filesystem::directory_iterator(env.dev_dri, ec)) {
    const std::string name = node.path().filename().string();
    if (name.rfind("renderD", 0) == 0 && ::access(node.path().c_str(), R_OK | W_OK) == 0) return false;
  }
  return true;
}

}  // namespace quillory
