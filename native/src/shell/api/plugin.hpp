#pragma once
// A platform service hosted by the shell: registers its page commands and starts with the app.
#include <string>
#include <vector>

#include "app_handle.hpp"
#include "ipc.hpp"

namespace quillory {

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Module name in command keys: "store" for "plugin:store|get".
  virtual std::string name() const = 0;
  virtual void register_commands(CommandRegistry& registry) = 0;
  // Script run in the page before its own scripts (for example the opener's link handling).
  virtual std::string init_script() const { return {}; }
  // Called in registration order when the application is built, before the set-up step.
  // An error text fails the build.
  virtual VoidResult initialize(AppHandle& app) {
    (void)app;
    return {};
  }
  // Called on the event-loop thread for every window event, before the program's own handler.
  virtual void on_window_event(AppHandle& app, Window& window, const WindowEvent& event) {
    (void)app;
    (void)window;
    (void)event;
  }
  // Called on the event-loop thread when a second launch hands over its command line.
  virtual void on_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
    (void)app;
    (void)args;
    (void)cwd;
  }
};

}  // namespace quillory
