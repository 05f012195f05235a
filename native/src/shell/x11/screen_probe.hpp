#pragma once
// What the X server itself says about one of our windows, asked on a connection of the caller's
// own so that worker threads never touch the toolkit's connection.
#include <cstdint>

#include "shell/api/result.hpp"

namespace quillory {

// True when `window` is not viewable and the keyboard focus is on a window that is neither it,
// inside it, nor one of its ancestors (the window manager's frame): the focus has really passed
// to another program. Focus on nothing or "pointer root" counts as not passed yet.
Result<bool> x11_window_left_screen(std::uint32_t window);

}  // namespace quillory
