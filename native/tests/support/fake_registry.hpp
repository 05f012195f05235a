#pragma once
// Collects the commands a plugin registers and calls them like the page would.
#include <map>
#include <string>

#include "shell/api/ipc.hpp"

namespace quillory::test_support {

class FakeRegistry : public CommandRegistry {
 public:
  void add(const std::string& module, const std::string& command, CommandHandler handler) override {
    handlers["plugin:" + module + "|" + command] = std::move(handler);
  }
  // Runs the command and answers its reply (an error reply when it is not registered).
  Reply call(const std::string& key, Json args = Json::object()) {
    auto it = handlers.find(key);
    if (it == handlers.end()) return Reply::fail("Command " + key + " not found");
    Reply out = Reply::fail("no reply");
    Invocation inv;
    inv.command = key;
    inv.args = std::move(args);
    inv.window_label = "main";
    inv.respond = [&out](Reply r) { out = std::move(r); };
    it->second(std::move(inv));
    return out;
  }
  std::map<std::string, CommandHandler> handlers;
};

}  // namespace quillory::test_support
