#pragma once
// The set-up step, run once while the application is built, on the event-loop thread.
#include <functional>
#include <utility>

#include "shell/api/app_handle.hpp"

namespace quillory {

// Steps that other parts of the program provide. Each is a constructor argument, so a program
// that leaves one out does not compile.
struct SetupHooks {
  using Step = std::function<void(AppHandle&)>;

  SetupHooks(Step start_clipboard_poller, Step forward_startup_deep_links, Step listen_for_deep_links)
      : start_clipboard_poller(std::move(start_clipboard_poller)),
        forward_startup_deep_links(std::move(forward_startup_deep_links)),
        listen_for_deep_links(std::move(listen_for_deep_links)) {}

  // Creates the poller state, registers it and starts the clipboard poller.
  Step start_clipboard_poller;
  // Takes the deep links the process was started with and forwards them.
  Step forward_startup_deep_links;
  // Listens for later deep links.
  Step listen_for_deep_links;
};

// Fails only when the tray cannot be built.
VoidResult setup_app(AppHandle& app, const SetupHooks& hooks);

}  // namespace quillory
