#pragma once
// Ending the program: every way out (the tray's Quit, the window's close, the exit command) first
// gives the page the chance to hand over the store writes it still holds (a debounced save, a
// large pinned list being serialised), since ending the event loop takes the page down with it.
// A page that does not answer in time does not keep the program alive.
#include <chrono>
#include <string_view>

#include "lib/window_visibility.hpp"
#include "shell/api/app_handle.hpp"
#include "shell/api/clock.hpp"

namespace quillory {

// To the page: finish your store writes.
inline constexpr std::string_view kQuitRequestedEvent = "app-quit-requested";
// From the page: every store write has reached the store service.
inline constexpr std::string_view kStoreWritesFinishedEvent = "store-writes-finished";
// Long enough for a large pinned list to reach the disk on a busy machine (the window is already
// hidden while this runs); short enough that a page that hangs does not keep the program alive.
inline constexpr std::chrono::milliseconds kQuitFlushLimit{10000};
inline constexpr std::chrono::milliseconds kQuitFlushPoll{50};

// Exits with 0 once the page has answered or kQuitFlushLimit has passed; later calls while that
// runs are ignored.
void quit_after_page_writes(AppHandle& app, const WorkerStarter& start = start_detached_worker,
                            Clock& clock = system_clock());

}  // namespace quillory
