/*
 * Pins down how a hotkey combination becomes the integer key code and the action name handed to
 * KDE's global shortcut service, and which keys have no code.
 */
#include "shell/wayland/kglobalaccel_keys.hpp"

#include <gtest/gtest.h>

namespace quillory {
namespace {

using namespace hotkey_mods;

// Qt's own numbers: the service compares them with the keys the person presses.
TEST(KGlobalAccelKeys, NamesCombinationsAsQtKeyCodes) {
  struct Case {
    KeyCombo combo;
    std::int32_t code;
    const char* name;
  };
  // Modifier bits are ORed with the key: Ctrl 0x04000000 and Shift 0x02000000 make 0x06000000.
  // Letters are stored lower-case but coded upper-case, so "k" gives 0x4B.
  const Case cases[] = {
      {{kAlt, "v"}, 0x08000056, "Alt+V"},
      {{kControl | kShift, "k"}, 0x06000000 | 0x4B, "Ctrl+Shift+K"},
      {{kSuper, "1"}, 0x10000031, "Meta+1"},
      {{kControl | kAlt, "F5"}, 0x0C000000 | 0x01000034, "Ctrl+Alt+F5"},
      {{kShift, "F24"}, 0x02000000 | 0x01000047, "Shift+F24"},
      {{kAlt, "space"}, 0x08000020, "Alt+space"},
      {{kControl, "Return"}, 0x04000000 | 0x01000004, "Ctrl+Return"},
      {{kAlt, "Prior"}, 0x08000000 | 0x01000016, "Alt+Prior"},
      {{kAlt, "Down"}, 0x08000000 | 0x01000015, "Alt+Down"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kglobalaccel_key_code(c.combo), c.code) << c.name;
    EXPECT_EQ(kglobalaccel_action_name(c.combo), c.name);
  }
}

TEST(KGlobalAccelKeys, AKeyWithoutAQtCodeHasNone) {
  // Zero means no code. F0 and F25 sit just outside the function keys, and an upper-case "V" is
  // refused although "v" is accepted.
  for (const char* keysym : {"", "F0", "F25", "V", "dead_acute", "Fx"})
    EXPECT_EQ(kglobalaccel_key_code(KeyCombo{kAlt, keysym}), 0) << keysym;
}

}  // namespace
}  // namespace quillory
