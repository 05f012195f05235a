/*
 * Measures how deeply JSON text nests without parsing it, and words the refusals for oversized or
 * too deeply nested requests from the same constants that set the limits.
 */
#include "shell/ipc_limits.hpp"

namespace quillory {

// One pass with constant memory and no recursion, so deep input cannot exhaust the stack here.
// {"a":[1]} gives 2, a bare number or empty text gives 0, and "[[" with a limit of 1 gives nullopt
// at the second bracket.
std::optional<std::size_t> json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return std::nullopt;
        if (depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        // A stray closing bracket is ignored; going below zero would wrap the unsigned depth.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

std::string ipc_body_too_large_text(const std::string& command) {
  // The shift turns bytes into MiB: 256 << 20 bytes prints as 256.
  return "IPC request for command " + command + " is too large: the body may hold at most " +
         std::to_string(kMaxIpcBodyBytes >> 20) + " MiB";
}

std::string ipc_args_header_too_large_text(const std::string& command) {
  return "IPC request for command " + command + " is too large: the arguments header may hold at most " +
         std::to_string(kMaxIpcArgsHeaderBytes >> 10) + " KiB";
}

std::string ipc_too_deep_text(const std::string& command) {
  return "invalid IPC body for command " + command + ": values may nest at most " + std::to_string(kMaxIpcJsonDepth) +
         " levels deep";
}

}  // namespace quillory
