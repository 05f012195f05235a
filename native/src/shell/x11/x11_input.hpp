#pragma once
// The X11 side of the paste: the keystroke through XTest and the focused window's class. In a
// Wayland session the shell's Wayland side chooses between these and its own.
#include "shell/api/paste.hpp"

namespace quillory {

VoidResult x11_send_paste_keystroke(PasteKeys keys);
Result<FocusedWindow> x11_focused_window();

}  // namespace quillory
