#pragma once
// The paste keystroke to whichever window has the keyboard focus, and what the program needs to
// know of that window to choose the keystroke it understands.
#include <string>

#include "result.hpp"

namespace quillory {

enum class PasteKeys { CtrlV, CtrlShiftV, ShiftInsert };

// The window that has the keyboard focus, by the class its program gave it (X11's WM_CLASS);
// both names empty when it gave none.
struct FocusedWindow {
  std::string instance;
  std::string klass;
};

// Blocking; call them from a worker thread. The error texts name what failed (display, XTest, key).
// In a Wayland session the keystroke goes through the compositor and the focused window is named by
// its app id when it is not on XWayland.
VoidResult send_paste_keystroke(PasteKeys keys = PasteKeys::CtrlV);
// The log's words for how the last keystroke went out ("X11 paste triggered successfully via XTest",
// or the Wayland protocol that carried it).
std::string paste_keystroke_route();
// An error when no window has the keyboard focus: a keystroke now would reach nobody.
Result<FocusedWindow> focused_window();
// Offers the text on the PRIMARY selection too, for the programs that paste it with Shift+Insert;
// the program serves it until another program takes that selection.
VoidResult offer_primary_text(const std::string& text);

}  // namespace quillory
