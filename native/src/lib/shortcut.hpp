#pragma once
// Alt+V: registration at set-up and the handler, which drops triggers that follow the last
// accepted one by less than 200 ms and toggles the main window otherwise.
#include <cstdint>
#include <string_view>

#include "plugins/global_shortcut/global_shortcut.hpp"
#include "shell/api/app_handle.hpp"
#include "shell/api/clock.hpp"
#include "shell/api/launch_flags.hpp"

namespace quillory {

inline constexpr const char* kToggleShortcut = "alt+v";
inline constexpr std::uint64_t kShortcutDebounceMs = 200;

// Logs and goes on when the combination cannot be had.
void register_global_shortcuts(AppHandle& app);
// Called on press and on release alike.
void handle_global_shortcut(AppHandle& app, const Shortcut& shortcut, ShortcutState state,
                            Clock& clock = system_clock());
// A launch with kToggleFlag handed over by the single-instance check: the shortcut's press,
// with the same debounce.
void handle_toggle_launch(AppHandle& app, Clock& clock = system_clock());

}  // namespace quillory
