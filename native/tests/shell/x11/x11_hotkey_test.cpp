// The X11 key grab against a real display (skipped without one): a combination another client
// holds is refused, and a grabbed one reports one press and one release, with Caps Lock on too
// and while the key is held long enough to repeat.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/api/hotkey.hpp"

namespace quillory {
namespace {

namespace mods = hotkey_mods;

class X11HotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/with-desktop)";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs xdotool";
  }

  // Runs the main context until `n` transitions arrived or two seconds passed.
  void pump_until(std::size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (seen.size() < n && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    // A little longer, so that a surplus event would show.
    auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    while (std::chrono::steady_clock::now() < settle) g_main_context_iteration(nullptr, FALSE);
  }

  static void xdotool(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

  std::vector<KeyTransition> seen;
  const KeyCombo combo{mods::kControl | mods::kAlt | mods::kShift, "F9"};
};

TEST_F(X11HotkeyTest, ACombinationHeldByAnotherClientIsRefused) {
  auto first = open_x11_hotkeys();
  auto second = open_x11_hotkeys();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE((*first)->grab(combo));
  auto taken = (*second)->grab(combo);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "the combination is already grabbed by another X client (XGrabKey: BadAccess)");
  (*first)->ungrab(combo);
  EXPECT_TRUE((*second)->grab(combo)) << "free again once released";
}

TEST_F(X11HotkeyTest, PressAndReleaseWithLockKeysAndAutoRepeat) {
  auto hotkeys = open_x11_hotkeys();
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  (*hotkeys)->on_key = [this](const KeyCombo& c, KeyTransition t) {
    EXPECT_EQ(c, combo);
    seen.push_back(t);
  };
  ASSERT_TRUE((*hotkeys)->grab(combo));

  xdotool("key ctrl+alt+shift+F9");
  pump_until(2);
  EXPECT_EQ(seen, (std::vector<KeyTransition>{KeyTransition::Pressed, KeyTransition::Released}));

  seen.clear();
  xdotool("key Caps_Lock");
  xdotool("key ctrl+alt+shift+F9");
  xdotool("key Caps_Lock");
  pump_until(2);
  EXPECT_EQ(seen, (std::vector<KeyTransition>{KeyTransition::Pressed, KeyTransition::Released})) << "with Caps Lock on";

  seen.clear();
  xdotool("keydown ctrl+alt+shift+F9 sleep 0.9 keyup ctrl+alt+shift+F9");
  pump_until(2);
  EXPECT_EQ(seen, (std::vector<KeyTransition>{KeyTransition::Pressed, KeyTransition::Released}))
      << "held past the repeat delay";

  EXPECT_FALSE((*hotkeys)->grab(KeyCombo{mods::kAlt, "NoSuchKey"}));
}

}  // namespace
}  // namespace quillory
