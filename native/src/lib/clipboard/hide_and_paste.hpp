#pragma once
// hide_and_paste: hide the main window, answer at once, and on a short-lived worker wait until
// the window is really hidden, then send the paste keystroke to the program that has the focus again.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "lib/window_visibility.hpp"
#include "shell/api/app_handle.hpp"
#include "shell/api/ipc.hpp"
#include "shell/api/paste.hpp"

namespace quillory {

inline constexpr std::string_view kHideAndPasteTag = "HIDE_AND_PASTE";

// The display's side of the keystroke; tests replace it.
struct PastePlatform {
  std::function<Result<FocusedWindow>()> focused = focused_window;
  std::function<VoidResult(PasteKeys)> send = [](PasteKeys keys) { return send_paste_keystroke(keys); };
  std::function<VoidResult(const std::string&)> offer_primary = offer_primary_text;
  std::function<std::string()> route = paste_keystroke_route;
};

// The steps of the sequence; tests replace them.
struct PasteSteps {
  std::function<VoidResult(AppHandle&, std::string_view)> hide = [](AppHandle& app, std::string_view tag) {
    return hide_main_window(app, tag);
  };
  // False when the window never handed the keyboard over.
  std::function<bool(AppHandle&, std::string_view)> wait = [](AppHandle& app, std::string_view tag) {
    return wait_until_hidden(app, tag, system_clock(), HiddenProof::FocusPassed);
  };
  std::function<VoidResult()> paste;  // empty: trigger_native_paste with the display's side
  WorkerStarter start_worker = start_detached_worker;
  // Set while a paste is waiting or being sent, so a second request sends no second keystroke.
  std::atomic<bool>* under_way = &process_paste_under_way();

  static std::atomic<bool>& process_paste_under_way();
};

// The paste-error text when the window never got out of the way.
inline constexpr std::string_view kPasteFocusNotReturned =
    "The window did not hand the keyboard back to the other program in time; the entry is on the clipboard, "
    "paste it with Ctrl+V";

// The command: null once the window is hidden and the worker runs, else the hide's error text.
VoidResult hide_and_paste(AppHandle& app);
VoidResult hide_and_paste_with(AppHandle& app, const PasteSteps& steps);

void hide_and_paste_worker(AppHandle& app, std::string_view tag, const PasteSteps& steps = {});
// Sends the keystroke the focused program pastes with, the content on PRIMARY first where that is
// what it pastes; the failure text names what failed, and nothing was sent then.
VoidResult trigger_native_paste(AppHandle& app, const PastePlatform& platform = {});
// Sends `paste-error` with the failure text.
void emit_paste_error(EventSink& events, const std::string& text);

}  // namespace quillory
