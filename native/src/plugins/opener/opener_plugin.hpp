#pragma once
// plugin:opener|open_url: opens an address of the granted URL scope with the desktop's default
// handler. The page script turns outside links (new-window targets, Ctrl or Shift clicks) into
// such requests.
#include <functional>
#include <string>

#include "shell/api/plugin.hpp"

namespace quillory {

// Starts the desktop's handler for `url`; `done` gets the outcome (on the event-loop thread).
using UrlLauncher = std::function<void(const std::string& url, std::function<void(VoidResult)> done)>;

// The default launcher: the desktop's registered handler, no shell in between.
UrlLauncher desktop_url_launcher();

// The text the opener answers for an address outside its scope.
std::string opener_scope_error(const std::string& url);

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(UrlLauncher launcher = desktop_url_launcher()) : launch_(std::move(launcher)) {}
  std::string name() const override { return "opener"; }
  void register_commands(CommandRegistry& registry) override;
  std::string init_script() const override;

 private:
  UrlLauncher launch_;
};

}  // namespace quillory
