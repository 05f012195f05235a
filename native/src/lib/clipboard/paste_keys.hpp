#pragma once
// Which keystroke pastes into the program that has the focus. Most programs paste the clipboard
// with Ctrl+V; terminals take Ctrl+V as a key of their own (the shell's "insert the next key as
// it is") and paste with Ctrl+Shift+V, and a few paste only the PRIMARY selection, with Shift+Insert.
#include <string_view>

#include "shell/api/paste.hpp"

namespace quillory {

// By the window's class, either of its two names, whatever their case.
PasteKeys paste_keys_for(const FocusedWindow& window);
std::string_view paste_keys_name(PasteKeys keys);

}  // namespace quillory
