#pragma once
// The keyboard side of a Wayland session: the keymap our virtual keyboard types with, and the
// window that has the keyboard focus, by the app id the compositor tells (wlroots' foreign-toplevel,
// or KWin's Plasma window management).
#include <cstdint>
#include <optional>
#include <string>

#include "shell/api/paste.hpp"
#include "shell/api/result.hpp"

namespace quillory {

class WaylandConnection;

// A US layout in the compositor's keymap text, with the masks of the modifiers the chords use.
struct UsKeymap {
  std::string text;  // with its final NUL, as the keymap request sends it
  std::uint32_t shift_mask = 0;
  std::uint32_t ctrl_mask = 0;
};
Result<UsKeymap> us_keymap();

// The focused window's app id, read from the compositor's list of top-level windows; nullopt when
// the compositor keeps that list to itself, an error when it shows no window with the focus.
Result<std::optional<FocusedWindow>> wayland_focused_toplevel(const WaylandConnection& connection);

// Whether a window of the compositor's list has the keyboard focus; nullopt when the compositor
// keeps that list to itself. Our own window leaves the list when it is hidden.
Result<std::optional<bool>> wayland_some_window_focused();

}  // namespace quillory
