#pragma once
// Showing, hiding and holding the main window above others: the show sequence every caller uses,
// the plain hide, the wait until the window is really hidden, the show/hide toggle, the
// show_app / hide_app commands and the main window's events.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shell/api/app_handle.hpp"
#include "shell/api/clock.hpp"
#include "shell/api/window.hpp"

namespace quillory {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::uint64_t kRecentShowMs = 150;
inline constexpr std::chrono::milliseconds kFirstHideWait{10};
inline constexpr std::chrono::milliseconds kMaxHideWait{100};
inline constexpr std::chrono::milliseconds kHideWaitLimit{2000};
inline constexpr std::chrono::milliseconds kHideSettle{80};

// `tag` names the caller ("STARTUP", "APP", "WINDOW", ...) and prefixes its log lines.
VoidResult show_main_window(AppHandle& app, std::string_view tag, bool restore_state, Clock& clock = system_clock());
VoidResult hide_main_window(AppHandle& app, std::string_view tag);
// What a wait for the hide needs to see: the toolkit's word that the window is hidden, or the
// display's that it is off the screen and another window has the keyboard focus (a keystroke
// sent before that reaches nobody).
enum class HiddenProof { Toolkit, FocusPassed };
// Returns when the window is hidden, gone or the time limit has passed, always 80 ms later;
// false when the limit was reached.
bool wait_until_hidden(AppHandle& app, std::string_view tag, Clock& clock = system_clock(),
                       HiddenProof proof = HiddenProof::Toolkit);

enum class ToggleAction { Show, Hide };
// Hide only a window that is visible, not minimized, not just shown, and focused or kept on top.
ToggleAction decide_toggle(bool visible, bool minimized, bool focused, bool recently_activated, bool stay_on_top);
void handle_window_visibility(AppHandle& app, Window& window, Clock& clock = system_clock());

// Starts `body` on a thread of its own; an error text when no thread can be had.
using WorkerStarter = std::function<VoidResult(std::function<void()> body)>;
VoidResult start_detached_worker(std::function<void()> body);

VoidResult show_app(AppHandle& app);
VoidResult hide_app(AppHandle& app, const WorkerStarter& start = start_detached_worker, Clock& clock = system_clock());
void background_hide_worker(AppHandle& app, Clock& clock = system_clock());

void handle_window_event(AppHandle& app, Window& window, const WindowEvent& event);

}  // namespace quillory
