/*
 * Registers the global shortcut and turns its presses into a show or hide of the main window. A
 * key press and a toggle launch both go through toggle_unless_rapid, so they share one debounce
 * time in host_state(). The choice between showing and hiding is left to handle_window_visibility.
 */
#include "lib/shortcut.hpp"

#include "lib/host_state.hpp"
#include "lib/window_visibility.hpp"
#include "logging/logging.hpp"

namespace quillory {

void register_global_shortcuts(AppHandle& app) {
  auto& log = log_lib();
  log.info("[SHORTCUT] === STARTING GLOBAL SHORTCUTS REGISTRATION ===");
  auto service = app.state<ShortcutService>();
  if (!service) {
    log.error("[SHORTCUT] \u274C Failed to register alt+v: the global-shortcut service is not registered");
    log.error("[SHORTCUT] This could be due to permissions, conflicting shortcuts, or system restrictions");
  } else {
    log.info("[SHORTCUT] Got shortcut manager successfully");
    log.info("[SHORTCUT] Attempting to register alt+v...");
    if (auto r = service->register_shortcut(kToggleShortcut); r) {
      log.info("[SHORTCUT] \u2705 Successfully registered alt+v (show/hide toggle)");
    } else {
      log.error("[SHORTCUT] \u274C Failed to register alt+v: {}", r.error());
      log.error("[SHORTCUT] This could be due to permissions, conflicting shortcuts, or system restrictions");
    }
  }
  log.info("[SHORTCUT] === GLOBAL SHORTCUTS REGISTRATION COMPLETED ===");
}

namespace {

// The debounce, then the toggle.
void toggle_unless_rapid(AppHandle& app, Clock& clock) {
  auto& log = log_lib();
  std::int64_t now_signed = clock.now_ms();
  if (now_signed < 0) {
    log.error("[SHORTCUT] Failed to get current time: the system clock is set before the Unix epoch");
    return;
  }
  const auto now = static_cast<std::uint64_t>(now_signed);
  // The comparison and the update happen in one with() call, so two close triggers cannot both
  // pass against the same old time.
  bool accepted = host_state().last_shortcut_ms.with([&](std::uint64_t& last, bool failed) {
    if (failed) log.error("[SHORTCUT] Mutex poisoned, recovering");
    std::uint64_t elapsed = now >= last ? now - last : 0;  // a clock set back counts as no time
    // With last at 1000, a trigger at 1150 is dropped and one at 1200 is accepted, since exactly
    // 200 ms is enough.
    if (elapsed < kShortcutDebounceMs) {
      log.info("[SHORTCUT] Ignoring rapid trigger ({}ms since last)", elapsed);
      return false;
    }
    // Moved only by accepted triggers. After one at 1000 and a dropped one at 1150, a trigger at
    // 1300 passes because it is measured from 1000; a steady burst therefore cannot block the
    // toggle for good.
    last = now;
    return true;
  });
  // The toggle runs after with() has returned, so the debounce state is not held during the window
  // calls.
  if (!accepted) return;
  auto window = app.get_window(kMainWindow);
  if (!window) {
    log.error("[SHORTCUT] Failed to get main window");
    return;
  }
  log.info("[SHORTCUT] Dispatching show/hide toggle to window visibility handler");
  handle_window_visibility(app, *window, clock);
  log.info("[SHORTCUT] Show/hide toggle dispatched");
}

}  // namespace

void handle_global_shortcut(AppHandle& app, const Shortcut& shortcut, ShortcutState state, Clock& clock) {
  log_lib().info("[SHORTCUT] \u26A1 Global shortcut triggered: {}", shortcut.debug_description());
  // Only the press toggles: a release after a slow press would hide the window it just showed.
  if (state == ShortcutState::Released) return;
  toggle_unless_rapid(app, clock);
}

void handle_toggle_launch(AppHandle& app, Clock& clock) {
  log_lib().info("[SHORTCUT] \u26A1 Toggle requested by a launch with {}", kToggleFlag);
  toggle_unless_rapid(app, clock);
}

}  // namespace quillory
