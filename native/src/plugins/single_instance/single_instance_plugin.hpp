#pragma once
// Single instance: the shell keeps one process per user (GApplication on the session bus); a
// later launch hands its command line to the running one, which passes it to the program here.
#include <functional>
#include <string>
#include <vector>

#include "shell/api/plugin.hpp"

namespace quillory {

using SecondInstanceHandler =
    std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceHandler handler) : handler_(std::move(handler)) {}
  std::string name() const override { return "single-instance"; }
  void register_commands(CommandRegistry&) override {}
  void on_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) override {
    if (handler_) handler_(app, args, cwd);
  }

 private:
  SecondInstanceHandler handler_;
};

}  // namespace quillory
