#pragma once
// How a combination is named to KDE's global-shortcut service: its key as one Qt key code (the key
// with the modifiers as high bits) and the action's name in the desktop's shortcut settings.
#include <cstdint>
#include <string>

#include "shell/api/hotkey.hpp"

namespace quillory {

// 0 for a key without a Qt key code of ours.
std::int32_t kglobalaccel_key_code(const KeyCombo& combo);
// "Ctrl+Alt+V"
std::string kglobalaccel_action_name(const KeyCombo& combo);

}  // namespace quillory
