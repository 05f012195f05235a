#pragma once
// The set-up step, run once while the application is built, on the event-loop thread.
#include <functional>

#include "shell/api/app_handle.hpp"

namespace quillory {

// Steps that other parts of the program provide; an unset hook is skipped.
struct SetupHooks {
  // Creates the poller state, registers it and starts the clipboard poller.
  std::function<void(AppHandle&)> start_clipboard_poller;
  // Takes the deep links the process was started with and forwards them.
  std::function<void(AppHandle&)> forward_startup_deep_links;
  // Listens for later deep links.
  std::function<void(AppHandle&)> listen_for_deep_links;
};

// Fails only when the tray cannot be built.
VoidResult setup_app(AppHandle& app, const SetupHooks& hooks);

}  // namespace quillory
