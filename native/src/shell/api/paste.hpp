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
VoidResult send_paste_keystroke(PasteKeys keys = PasteKeys::CtrlV);
// An error when no window has the keyboard focus: a keystroke now would reach nobody.
Result<FocusedWindow> focused_window();
// Offers the text on the PRIMARY selection too, for the programs that paste it with Shift+Insert;
// the program serves it until another program takes that selection.
VoidResult offer_primary_text(const std::string& text);

}  // namespace quillory
