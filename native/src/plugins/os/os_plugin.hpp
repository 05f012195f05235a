#pragma once
// plugin:os|platform and plugin:os|hostname.
#include "shell/api/plugin.hpp"

namespace quillory {

// The computer's host name (empty when the system has none).
std::string host_name();

class OsPlugin final : public Plugin {
 public:
  std::string name() const override { return "os"; }
  void register_commands(CommandRegistry& registry) override;
};

}  // namespace quillory
