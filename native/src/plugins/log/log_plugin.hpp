#pragma once
// plugin:log|log: one of the page's log records, written to the native log under the given logger
// (the program passes its `webview` logger). plugin:log|log_batch: several records in one request
// (`records`, each with the arguments of `log`), written in their order; a batch with a record that
// `log` would refuse is refused whole and writes nothing.
#include <spdlog/spdlog.h>

#include "shell/api/plugin.hpp"

namespace quillory {

// The page's level numbers: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
std::optional<spdlog::level::level_enum> page_log_level(const Json& level);

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(spdlog::logger& target) : target_(target) {}
  std::string name() const override { return "log"; }
  void register_commands(CommandRegistry& registry) override;

 private:
  spdlog::logger& target_;
};

}  // namespace quillory
