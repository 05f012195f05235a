#pragma once
// plugin:dialog|ask and plugin:dialog|message: modal dialogs on the main window.
#include <optional>

#include "shell/api/dialogs.hpp"
#include "shell/api/plugin.hpp"

namespace quillory {

// The dialog an `ask` (with_cancel) or `message` command describes, or the rejection text.
Result<DialogSpec> dialog_spec_from_args(const Json& args, const std::string& command, bool with_cancel);

class DialogPlugin final : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  void register_commands(CommandRegistry& registry) override;
  VoidResult initialize(AppHandle& app) override {
    app_ = &app;
    return {};
  }

 private:
  AppHandle* app_ = nullptr;
};

}  // namespace quillory
