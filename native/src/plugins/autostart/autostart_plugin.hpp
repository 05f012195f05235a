#pragma once
// plugin:autostart|enable, disable, is_enabled: the per-user XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop. An entry with Hidden=true counts as disabled.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/api/plugin.hpp"

namespace quillory {

struct AutostartEntry {
  std::filesystem::path file;
  std::string app_name;
  std::string program;            // absolute path
  std::vector<std::string> args;  // given to the program when the session starts it

  std::string text() const;
  VoidResult enable() const;
  VoidResult disable() const;
  Result<bool> is_enabled() const;
};

class AutostartPlugin final : public Plugin {
 public:
  // `launch_args`: what the session passes to the program when it starts it at log-in.
  explicit AutostartPlugin(std::vector<std::string> launch_args);
  // For tests: the entry in a folder of the caller's choice.
  explicit AutostartPlugin(AutostartEntry entry) : entry_(std::move(entry)) {}

  std::string name() const override { return "autostart"; }
  void register_commands(CommandRegistry& registry) override;

  const AutostartEntry& entry() const { return entry_; }

 private:
  AutostartEntry entry_;
};

}  // namespace quillory
