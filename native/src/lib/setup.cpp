/*
 * Brings the application from built to usable in a fixed order: settings, main window, tray,
 * shortcut, then the caller's hooks. Later steps read what earlier ones stored, so the order
 * matters. Window and shortcut problems are logged and passed over, while a tray error ends the
 * sequence.
 */
#include "lib/setup.hpp"

#include "lib/settings_mirror.hpp"
#include "lib/shortcut.hpp"
#include "lib/tray.hpp"
#include "lib/window_visibility.hpp"
#include "logging/logging.hpp"

namespace quillory {

VoidResult setup_app(AppHandle& app, const SetupHooks& hooks) {
  auto& log = log_lib();
  log.info("[STARTUP] === APP SETUP STARTED ===");
  // Must be registered before create_tray, which looks it up to store the item handles that later
  // relabelling uses.
  app.manage<TrayMenuState>(std::make_shared<TrayMenuState>());
  // Comes before the launch flags, the window and the tray, which read the hidden-start,
  // stay-on-top and language settings from the mirror.
  load_settings_from_store(app);

  const LaunchFlags flags = compute_launch_flags(app.launch_args());
  log.info("[STARTUP] Launch args autostart={}, startHiddenOnBoot={}, keepWindowHidden={}", flags.autostart,
           start_hidden_on_boot_enabled(), flags.keep_window_hidden);

  if (auto window = app.get_window(kMainWindow)) {
    log.info("[STARTUP] Main window found - checking visibility...");
    if (auto visible = window->is_visible())
      log.info("[STARTUP] Window visibility status: {}", *visible);
    else
      log.error("[STARTUP] Failed to check window visibility: {}", visible.error());
    if (flags.keep_window_hidden) {
      log.info("[STARTUP] Hidden autostart launch detected; skipping window activation.");
      if (auto r = window->set_always_on_top(false); !r)
        log.error("[WINDOW] Failed to clear always_on_top during hidden startup: {}", r.error());
      // Also covers a window the window-state service showed when it restored a visible state.
      if (auto r = window->hide(); !r) log.error("[WINDOW] Failed to keep window hidden during startup: {}", r.error());
    } else {
      log.info("[STARTUP] Performing full window activation before shortcuts...");
      // The true asks for the saved window state to be restored before the window is shown.
      if (auto r = show_main_window(app, "STARTUP", true); !r)
        log.error("[STARTUP] Failed to activate window during startup: {}", r.error());
    }
    log.info("[STARTUP] Window activation complete - ready for shortcuts");
  } else {
    log.error("[STARTUP] CRITICAL: Main window not found!");
  }

  log.info("[STARTUP] Setting up tray + shortcuts...");
  // Returning here skips the shortcut and the three hooks, so no poller or deep-link listener is
  // started for a failed set-up.
  if (auto r = create_tray(app); !r) return r;
  register_global_shortcuts(app);

  log.info("[STARTUP] Desktop features setup completed");
  log.info("[STARTUP] === APP SETUP COMPLETED SUCCESSFULLY ===");
  log.info("[STARTUP] App is now ready - global shortcuts should be active");

  hooks.start_clipboard_poller(app);
  hooks.forward_startup_deep_links(app);
  hooks.listen_for_deep_links(app);
  log.info("[DEEP_LINK] Deep link handler initialized");
  return {};
}

}  // namespace quillory
