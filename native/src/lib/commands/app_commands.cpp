/*
 * Carries out small commands that act on the running application: quitting, the stay-on-top
 * setting, and requests that succeed here without changing anything. Each takes the AppHandle and
 * returns a VoidResult; the stay-on-top path also writes the locked setting held by host_state().
 */
#include "lib/commands/app_commands.hpp"

#include "common/guarded.hpp"
#include "lib/host_state.hpp"
#include "lib/quit.hpp"
#include "lib/window_visibility.hpp"
#include "logging/logging.hpp"

namespace quillory {

VoidResult exit_app(AppHandle& app) {
  log_lib().info("[APP] exit_app command invoked - exiting application");
  quit_after_page_writes(app);
  return {};
}

VoidResult set_stay_on_top(AppHandle& app, bool enabled) {
  auto& log = log_lib();
  log.info("[SETTINGS] set_stay_on_top called with enabled={}", enabled);
  return host_state().stay_on_top.with([&](bool& value, bool failed) -> VoidResult {
    // When the lock is marked failed, the stored value and the window both stay as they were.
    if (failed) {
      log.error("[SETTINGS] Failed to update stay_on_top setting: {}", kFailedLockText);
      return make_error(std::string("Failed to update setting: ") + kFailedLockText);
    }
    value = enabled;
    log.info("[SETTINGS] stay_on_top setting updated to {}", enabled);
    // A missing main window is no error: the value is already stored and the call still succeeds.
    if (auto window = app.get_window(kMainWindow)) {
      (void)window->set_always_on_top(enabled);
      log.info("[SETTINGS] Immediately applied always_on_top={}", enabled);
    }
    return {};
  });
}

VoidResult set_dock_icon_visibility(AppHandle&, bool hidden) {
  log_lib().info("[SETTINGS] set_dock_icon_visibility called with hidden={}", hidden);
  log_lib().info("[SETTINGS] set_dock_icon_visibility is only supported on macOS");
  return {};
}

VoidResult check_accessibility_permissions(AppHandle&) { return {}; }
VoidResult request_accessibility_permissions(AppHandle&) { return {}; }

}  // namespace quillory
