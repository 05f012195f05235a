/*
 * Hides the window on the caller's thread, then hands the wait and the keystroke to a worker, so
 * the caller has its answer without waiting for the paste. The worker waits for the focus to pass,
 * picks the keystroke by the focused window and sends it; a failure at that stage is logged and
 * sent as an event. An atomic flag, set before the worker starts and cleared when its paste ends,
 * keeps pastes from overlapping.
 */
#include "lib/clipboard/hide_and_paste.hpp"

#include "lib/clipboard/paste_keys.hpp"
#include "logging/logging.hpp"
#include "shell/api/clipboard.hpp"

namespace quillory {

VoidResult trigger_native_paste(AppHandle& app, const PastePlatform& platform) {
  auto window = platform.focused();
  if (!window) return make_error("Nothing to paste into: " + window.error());
  const PasteKeys keys = paste_keys_for(*window);
  // Used in messages alone: the class, or the instance name where the class is empty.
  const std::string target = window->klass.empty() ? window->instance : window->klass;
  if (keys == PasteKeys::ShiftInsert) {
    // Shift+Insert pastes the PRIMARY selection: the entry goes there too, text only.
    auto clipboard = app.state<ClipboardService>();
    if (!clipboard) return make_error("Cannot paste into " + target + ": the clipboard service is not registered");
    auto text = clipboard->read_text();
    if (!text) return make_error("Cannot paste into " + target + ", which takes text only: " + text.error());
    // PRIMARY has to hold the text before the key goes out, because the receiving program asks for
    // it on the keystroke; a failed offer ends here with no key sent.
    if (auto offered = platform.offer_primary(*text); !offered)
      return make_error("Cannot paste into " + target + ": " + offered.error());
  }
  if (auto sent = platform.send(keys); !sent) return sent;
  log_lib().info("[NATIVE_PASTE] {} ({} to {})", platform.route(), paste_keys_name(keys),
                 target.empty() ? "a window without a class" : target);
  return {};
}

void emit_paste_error(EventSink& events, const std::string& text) {
  try {
    events.emit("paste-error", Json(text));
  } catch (const std::exception& e) {
    log_lib().error("[HIDE_AND_PASTE] Failed to emit paste-error event for '{}': {}", text, e.what());
  }
}

std::atomic<bool>& PasteSteps::process_paste_under_way() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

VoidResult wait_and_paste(AppHandle& app, std::string_view tag, const PasteSteps& steps) {
  // A keystroke sent while our window still has the keyboard would reach no one.
  if (!steps.wait(app, tag)) return make_error(std::string(kPasteFocusNotReturned));
  log_lib().info("[HIDE_AND_PASTE] Hide verified, focus restored - triggering paste");
  return steps.paste ? steps.paste() : trigger_native_paste(app);
}

}  // namespace

void hide_and_paste_worker(AppHandle& app, std::string_view tag, const PasteSteps& steps) {
  auto& log = log_lib();
  VoidResult pasted = wait_and_paste(app, tag, steps);
  // Cleared after success and returned errors alike, and before the error event goes out, so a
  // request made in answer to that event can start a new paste.
  if (steps.under_way) steps.under_way->store(false);
  if (pasted) {
    log.info("[HIDE_AND_PASTE] Paste triggered successfully - sequence complete");
    return;
  }
  log.error("[HIDE_AND_PASTE] Paste failed: {}", pasted.error());
  emit_paste_error(app, pasted.error());
}

VoidResult hide_and_paste(AppHandle& app) { return hide_and_paste_with(app, PasteSteps{}); }

VoidResult hide_and_paste_with(AppHandle& app, const PasteSteps& steps) {
  auto& log = log_lib();
  log.info("[HIDE_AND_PASTE] Command invoked - starting atomic hide+paste sequence");
  if (auto hidden = steps.hide(app, kHideAndPasteTag); !hidden) return hidden;
  // The exchange tests and sets in one step: of two requests arriving together, one sees false and
  // starts the worker, the other sees true and leaves.
  if (steps.under_way && steps.under_way->exchange(true)) {
    // The paste under way sends the clipboard as it is by then, which this request has written.
    log.info("[HIDE_AND_PASTE] A paste is already under way - no second keystroke");
    return {};
  }
  log.info("[HIDE_AND_PASTE] Application hidden - spawning verification thread");
  // The worker can outlive this call, so it takes the steps by copy; the application goes by
  // pointer and has to outlive the worker.
  AppHandle* handle = &app;
  // Detached: nobody waits for the paste, and the answer goes out before it happens.
  auto started = steps.start_worker([handle, steps] { hide_and_paste_worker(*handle, kHideAndPasteTag, steps); });
  if (!started) {
    // Left set, the flag would turn later requests away as if a paste were still running.
    if (steps.under_way) steps.under_way->store(false);
    log.error("[HIDE_AND_PASTE] Could not start the paste worker: {}", started.error());
    return started;
  }
  return {};
}

}  // namespace quillory
