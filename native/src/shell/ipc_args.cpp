/*
 * Builds the error text for a command argument that was refused, quoting key and command.
 */
#include "shell/api/ipc.hpp"

namespace quillory {

std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

}  // namespace quillory
