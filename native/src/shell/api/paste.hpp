#pragma once
// The paste keystroke: Ctrl+V to whichever window has the keyboard focus.
#include "result.hpp"

namespace quillory {

// Blocking; call it from a worker thread. The error text names what failed (display, XTest, key).
VoidResult send_paste_keystroke();

}  // namespace quillory
