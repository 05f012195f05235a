#pragma once
// Routes a page command: platform commands are checked against the grant, then run by their
// plugin; the program's own commands go to its dispatcher.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/api/ipc.hpp"

namespace quillory {

class CommandRouter final : public CommandRegistry {
 public:
  void add(const std::string& module, const std::string& command, CommandHandler handler) override;
  void set_own_commands(CommandHandler handler) { own_ = std::move(handler); }
  // `local_page`: the request came from the main webview showing the program's own origin.
  void dispatch(Invocation inv, bool local_page) const;
  bool has(const std::string& key) const { return plugins_.count(key) > 0; }
  // Every registered platform command key, in key order.
  std::vector<std::string> plugin_keys() const;

 private:
  std::map<std::string, CommandHandler> plugins_;  // "plugin:store|get" -> handler
  CommandHandler own_;
};

}  // namespace quillory
