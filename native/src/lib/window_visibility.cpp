/*
 * Shows, hides and toggles the main window, and reacts to its close and focus events. A toggle
 * reads the window's state and the time of the last show, lets decide_toggle choose, and then runs
 * either the show sequence or a save-and-hide sequence. The last-show time in host_state() links
 * the two: show_main_window writes it and the next toggle reads it. hide_app hides at once and
 * leaves the waiting and the window-hidden event to a worker.
 */
#include "lib/window_visibility.hpp"

#include "common/worker_threads.hpp"

#include <system_error>
#include <thread>

#include "lib/error_reporting.hpp"
#include "lib/host_state.hpp"
#include "lib/quit.hpp"
#include "lib/settings_mirror.hpp"
#include "logging/logging.hpp"
#include "plugins/window_state/window_state.hpp"

namespace quillory {

namespace {

std::string prefix(std::string_view tag) { return "[" + std::string(tag) + "] "; }

// Saves with the same flag set that restore_window_state uses, so the two cover the same
// properties.
VoidResult save_all_window_state(AppHandle& app) {
  auto service = app.state<WindowStateService>();
  if (!service) return make_error("the window-state service is not registered");
  return service->save_window_state(app, window_state_flags::kAll);
}

VoidResult restore_window_state(AppHandle& app, Window& window) {
  auto service = app.state<WindowStateService>();
  if (!service) return make_error("the window-state service is not registered");
  return service->restore_state(window, window_state_flags::kAll);
}

}  // namespace

// Restoring and unminimizing are best effort. A failure to show, focus or raise the window ends
// the sequence with an error, so after a focus error the window may already be on screen.
VoidResult show_main_window(AppHandle& app, std::string_view tag, bool restore_state, Clock& clock) {
  const std::string t = prefix(tag);
  auto& log = log_lib();
  log.info("{}Show requested (restore_state={}, stay_on_top={})", t, restore_state, stay_on_top_enabled());
  auto window = app.get_window(kMainWindow);
  if (!window) return make_error("Failed to get main window");

  if (restore_state) {
    if (auto r = restore_window_state(app, *window); !r) {
      log.error("{}Failed to restore window state before showing; continuing with show sequence: {}", t, r.error());
      report_error(t + "Failed to restore window state before showing", r.error());
    } else {
      log.info("{}Window state restored before showing", t);
    }
  }
  if (auto r = window->unminimize(); !r) {
    log.error("{}Failed to unminimize window; continuing with show sequence: {}", t, r.error());
    report_error(t + "Failed to unminimize window", r.error());
  }
  if (auto r = window->show(); !r) {
    log.error("{}Failed to show window: {}", t, r.error());
    report_error(t + "Failed to show window", r.error());
    return make_error("Failed to show window: " + r.error());
  }
  log.info("{}Window shown", t);
  if (auto r = window->set_focus(); !r) {
    log.error("{}Failed to focus window: {}", t, r.error());
    report_error(t + "Failed to focus window", r.error());
    return make_error("Failed to focus window: " + r.error());
  }
  log.info("{}Window focused", t);
  // With the setting off, this leaves the flag as it is; clearing it is done on blur and by the
  // hide paths.
  if (stay_on_top_enabled()) {
    if (auto r = window->set_always_on_top(true); !r) {
      log.error("{}Failed to set always_on_top to true: {}", t, r.error());
      report_error(t + "Failed to set always_on_top to true", r.error());
      return make_error("Failed to set always_on_top: " + r.error());
    }
    log.info("{}Window always_on_top set to true", t);
  }
  std::int64_t now = clock.now_ms();
  // Reached only after the steps above have succeeded, so a failed show does not count as a recent
  // one. A clock before 1970 is stored as 0, since the field is unsigned.
  host_state().last_show_ms.with([&](std::uint64_t& last, bool) {
    last = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    log.info("{}Show sequence completed", t);
  });
  return {};
}

VoidResult hide_main_window(AppHandle& app, std::string_view tag) {
  auto window = app.get_window(kMainWindow);
  if (!window) return make_error("Failed to get main window");
  if (auto r = window->hide(); !r) return make_error("Failed to hide window: " + r.error());
  log_lib().info("{}Window hidden via window.hide()", prefix(tag));
  return {};
}

// Polls with growing pauses until the window is gone from view. True means that was observed or
// the window no longer exists; false means the time ran out. It sleeps on the calling thread, so
// hide_app runs it on a worker.
bool wait_until_hidden(AppHandle& app, std::string_view tag, Clock& clock, HiddenProof proof) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const std::string t = prefix(tag);
  auto& log = log_lib();
  // The steady clock keeps the limit right if the system time is changed during the wait.
  const auto start = clock.steady_now();
  auto elapsed_ms = [&] { return duration_cast<milliseconds>(clock.steady_now() - start).count(); };
  milliseconds wait = kFirstHideWait;
  bool confirmed = false;
  for (;;) {
    // Checked before each sleep, so the call can overrun the limit by one pause, plus the settling
    // time at the end.
    if (elapsed_ms() >= kHideWaitLimit.count()) {
      log.warn("{}Visibility check timed out after 2000ms, assuming hidden", t);
      break;
    }
    clock.sleep_for(wait);
    // Looked up again in each round, because the window can be destroyed while this sleeps.
    auto window = app.get_window(kMainWindow);
    if (!window) {
      log.info("{}Main window not found, assuming hidden", t);
      confirmed = true;
      break;
    }
    // This is a successful result holding false, not an error. Below, !hidden tests for an error
    // and *hidden gives the answer; mixing them up would end or prolong the loop wrongly.
    Result<bool> hidden = false;
    if (proof == HiddenProof::FocusPassed) {
      hidden = window->has_left_screen();
    } else if (auto visible = window->is_visible(); visible) {
      hidden = !*visible;
    } else {
      hidden = make_error(visible.error());
    }
    if (!hidden) {
      // An error does not end the wait; the next round asks again until the limit is reached.
      log.error("{}Error checking visibility: {}", t, hidden.error());
    } else if (*hidden) {
      log.info("{}Window confirmed hidden after {}ms", t, elapsed_ms());
      confirmed = true;
      break;
    }
    // Grows by half in whole milliseconds up to the cap: 10 becomes 15, then 22, then 33. A wait
    // of 1 would stay at 1, because 1 / 2 is 0.
    wait += wait / 2;
    if (wait >= kMaxHideWait) wait = kMaxHideWait;
  }
  clock.sleep_for(kHideSettle);
  return confirmed;
}

// Free of window calls and shared state, so the result depends on the five arguments alone.
ToggleAction decide_toggle(bool visible, bool minimized, bool focused, bool recently_activated, bool stay_on_top) {
  if (!visible) return ToggleAction::Show;
  // A focused window is hidden, unless it was shown a moment ago or is minimized; the first case
  // keeps a quick second trigger from undoing a show.
  if (focused) return (recently_activated || minimized) ? ToggleAction::Show : ToggleAction::Hide;
  // An unfocused window may lie behind others, so it is normally brought forward. With stay_on_top
  // it is already above them, so the toggle hides it: visible, not minimized, not recent gives
  // Show with the setting off and Hide with it on.
  return (recently_activated || minimized || !stay_on_top) ? ToggleAction::Show : ToggleAction::Hide;
}

void handle_window_visibility(AppHandle& app, Window& window, Clock& clock) {
  auto& log = log_lib();
  log.info("[WINDOW] handle_window_visibility called.");
  // A failed query counts as false. If visibility cannot be read, the toggle therefore shows the
  // window.
  bool visible = window.is_visible().value_or(false);
  bool minimized = window.is_minimized().value_or(false);
  bool focused = window.is_focused().value_or(false);
  log.info("[WINDOW] Window state: visible={}, minimized={}, focused={}", visible, minimized, focused);

  std::int64_t now_signed = clock.now_ms();
  std::uint64_t now = 0;
  if (now_signed < 0)
    log.error("[WINDOW] Failed to get current time: the system clock is set before the Unix epoch");
  else
    now = static_cast<std::uint64_t>(now_signed);

  // With a clock before 1970 now is 0, and so is the elapsed time, which makes the last show look
  // recent and leads to Show.
  std::uint64_t elapsed = host_state().last_show_ms.with([&](std::uint64_t& last, bool failed) -> std::uint64_t {
    if (failed) return now;  // the last show counts as long past
    return now >= last ? now - last : 0;
  });
  bool recently_activated = elapsed < kRecentShowMs;
  bool stay_on_top = stay_on_top_enabled();

  if (decide_toggle(visible, minimized, focused, recently_activated, stay_on_top) == ToggleAction::Show) {
    log.info("[WINDOW] Showing window (minimized={}, hidden={}, focused={}, recently_activated={})", minimized,
             !visible, focused, recently_activated);
    // Passing false skips restoring the saved state, unlike the show at start-up.
    if (auto r = show_main_window(app, "WINDOW", false, clock); !r)
      log.error("[WINDOW] Show sequence failed: {}", r.error());
    return;
  }
  log.info("[WINDOW] Window is visible and not minimized. Attempting to hide.");
  // Saved first, while the window is still visible, so the hide below does not affect what is
  // recorded. A failed save or a failed clearing of always_on_top does not stop the hide.
  if (auto r = save_all_window_state(app); !r)
    log.error("[WINDOW_STATE] Failed to save window state before hiding: {}", r.error());
  if (auto r = window.set_always_on_top(false); !r)
    log.error("[WINDOW] Failed to set always_on_top to false: {}", r.error());
  else
    log.info("[WINDOW] Window always_on_top set to false.");
  if (auto r = hide_main_window(app, "WINDOW"); !r) log.error("[APP] Failed to hide application: {}", r.error());
}

VoidResult start_detached_worker(std::function<void()> body) {
  // Not detached after all: the process's owner joins it before the application goes away.
  return WorkerThreads::process().start(std::move(body));
}

VoidResult show_app(AppHandle& app) { return show_main_window(app, "APP", false); }

VoidResult hide_app(AppHandle& app, const WorkerStarter& start, Clock& clock) {
  auto& log = log_lib();
  log.info("[APP_HIDE] hide_app command invoked - initiating instant hide");
  auto window = app.get_window(kMainWindow);
  if (!window) return make_error("Failed to get main window");
  (void)window->set_always_on_top(false);
  if (auto r = hide_main_window(app, "APP_HIDE"); !r) return r;
  // The worker keeps app and clock by reference, so both must live until it ends. If it cannot be
  // started, the caller gets an error although the window is already hidden.
  log.info("[APP_HIDE] Application hide initiated - returning immediately");
  // The window is already hidden; only the later window-hidden event depends on the worker.
  if (auto r = start([&app, &clock] { background_hide_worker(app, clock); }); !r) {
    log.error("[APP_HIDE] Failed to start the background hide worker: {}", r.error());
    report_error("[APP_HIDE] Failed to start the background hide worker", r.error());
    return make_error("Failed to start the background hide worker: " + r.error());
  }
  return {};
}

void background_hide_worker(AppHandle& app, Clock& clock) {
  // The result is ignored, so the event goes out after a timeout too and a listener is not left
  // waiting.
  wait_until_hidden(app, "APP_HIDE_BG", clock);
  log_lib().info("[APP_HIDE_BG] Verification complete - emitting window-hidden event");
  app.emit("window-hidden", nullptr);
  log_lib().info("[APP_HIDE_BG] window-hidden event emitted successfully");
}

void handle_window_event(AppHandle& app, Window& window, const WindowEvent& event) {
  auto& log = log_lib();
  switch (event.kind) {
    case WindowEventKind::CloseRequested:
      // The state is saved before the window is hidden. With a null prevent_close the close is not
      // held back and no hide is made here, but the quit is requested either way.
      log.info("[WINDOW_EVENT] Close requested - saving state and quitting");
      (void)save_all_window_state(app);
      // The window goes at once, but stays in existence until the page has handed over its store
      // writes: destroying it would end the event loop, and the page with it.
      if (event.prevent_close) {
        *event.prevent_close = true;
        (void)window.hide();
      }
      quit_after_page_writes(app);
      break;
    case WindowEventKind::Focused:
    case WindowEventKind::Blurred: {
      bool focused = event.kind == WindowEventKind::Focused;
      log.info("[WINDOW_EVENT] Window focused: {}", focused);
      // The flag is changed on the main window, whichever window reported the event.
      auto main = app.get_window(kMainWindow);
      if (!main) return;
      bool stay_on_top = stay_on_top_enabled();
      // Focus with the setting on sets the flag, and blur with it off clears it. The other two
      // pairs change nothing, so a window kept on top stays there when it loses focus.
      if (focused && stay_on_top) {
        (void)main->set_always_on_top(true);
        log.info("[WINDOW_EVENT] Applied always_on_top on focus (setting enabled)");
      } else if (!focused && !stay_on_top) {
        (void)main->set_always_on_top(false);
        log.info("[WINDOW_EVENT] Removed always_on_top on blur (setting disabled)");
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace quillory
