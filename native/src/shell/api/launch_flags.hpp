#pragma once
// Command-line flags that the launcher reads before the program is loaded (launcher/main.cpp).
#include <string_view>

namespace quillory {

// Where no global shortcut can be had (sway, GNOME before its shortcut portal), the person binds
// Alt+V in the compositor to a second launch with this flag, which the running program takes as
// the shortcut's press.
inline constexpr std::string_view kToggleFlag = "--toggle";

}  // namespace quillory
