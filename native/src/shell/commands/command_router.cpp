/*
 * Sends a command to one handler or answers with a refusal. Keys starting with "plugin:" need a
 * grant and are then looked up among the handlers stored by add(); other names are accepted from a
 * local page only and go to the program's own handler. A handler takes over the invocation, and
 * with it the duty to respond.
 */
#include "shell/commands/command_router.hpp"

#include "manifest/permissions.hpp"

namespace quillory {

void CommandRouter::add(const std::string& module, const std::string& command, CommandHandler handler) {
  // Adding the same module and command again replaces the earlier handler.
  plugins_["plugin:" + module + "|" + command] = std::move(handler);
}

std::vector<std::string> CommandRouter::plugin_keys() const {
  std::vector<std::string> keys;
  keys.reserve(plugins_.size());
  for (const auto& [key, handler] : plugins_) keys.push_back(key);
  return keys;
}

void CommandRouter::dispatch(Invocation inv, bool local_page) const {
  const std::string key = inv.command;
  if (key.rfind("plugin:", 0) == 0) {
    // The grant is checked before the lookup, so an ungranted command gets the same refusal
    // whether or not it is registered.
    if (!is_command_granted(key, inv.window_label, local_page)) {
      inv.respond(Reply::fail(acl_refusal_text(key)));
      return;
    }
    auto it = plugins_.find(key);
    if (it == plugins_.end()) {
      inv.respond(Reply::fail("Command " + key + " not found"));
      return;
    }
    it->second(std::move(inv));
    return;
  }
  if (!local_page) {
    inv.respond(Reply::fail(acl_refusal_text(key)));
    return;
  }
  if (!own_) {
    inv.respond(Reply::fail("Command " + key + " not found"));
    return;
  }
  own_(std::move(inv));
}

}  // namespace quillory
