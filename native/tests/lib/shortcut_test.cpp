// Alt+V: registration lines and the 200 ms debounce in front of the toggle.
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/host_state.hpp"
#include "lib/shortcut.hpp"
#include "logging/logging.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_shortcuts.hpp"
#include "support/fake_window_state.hpp"
#include "support/log_capture.hpp"

namespace quillory {
namespace {

using namespace test_support;

// host_state() is shared by the whole test process while app, clock and log are new for each test.
// It is reset on both sides of a test because a last_shortcut_ms left behind would make the next
// test's first press count as a rapid one.
class ShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_state().reset();
    app.manage<WindowStateService>(std::make_shared<FakeWindowState>());
  }
  void TearDown() override { host_state().reset(); }

  // Sets an absolute wall time rather than advancing it, so a test can also move the clock back.
  // The time has to be set before the handler runs, because the handler reads it to measure the
  // gap to the last accepted press.
  void trigger_at(std::int64_t wall_ms, ShortcutState state = ShortcutState::Pressed) {
    clock.set_wall_ms(wall_ms);
    handle_global_shortcut(app, alt_v, state, clock);
  }
  // Counts the dispatch lines logged since the last log.clear(). It therefore measures presses
  // that got past the debounce, whatever then happened to the window.
  int toggles() const { return log.count_containing("[SHORTCUT] Dispatching show/hide toggle"); }

  FakeApp app;
  FakeClock clock;
  Shortcut alt_v = Shortcut::parse("alt+v").value();
  LogCapture log{log_lib()};
};

// Only an accepted trigger moves the stored time. 1'399 is refused as 199 ms after 1'200, and
// 1'400 passes; had the ignored trigger at 1'300 been stored, 1'400 would be only 100 ms later and
// refused. At 900 the gap would be negative and is taken as 0 ms, so a clock that went back does
// not wrap to a huge gap and let the press through.
TEST_F(ShortcutTest, DebounceAcrossASequenceOfTriggers) {
  struct Step {
    std::int64_t at_ms;
    bool accepted;
    const char* ignored_line;  // the log line of an ignored trigger
  };
  const Step steps[] = {
      {1'000, true, nullptr},  // the first trigger after start is always accepted
      {1'199, false, "[SHORTCUT] Ignoring rapid trigger (199ms since last)"},
      {1'200, true, nullptr},  // 200 ms exactly is enough
      {1'300, false, "[SHORTCUT] Ignoring rapid trigger (100ms since last)"},
      {900, false, "[SHORTCUT] Ignoring rapid trigger (0ms since last)"},  // the clock went back
      {1'399, false, "[SHORTCUT] Ignoring rapid trigger (199ms since last)"},
      {1'400, true, nullptr},
  };
  int expected_toggles = 0;
  for (const Step& s : steps) {
    log.clear();
    trigger_at(s.at_ms);
    // Assigned, not added up: the log was cleared at the top of the step, so toggles() can only be
    // 0 or 1 here.
    expected_toggles = s.accepted ? 1 : 0;
    EXPECT_EQ(toggles(), expected_toggles) << "at " << s.at_ms;
    if (s.ignored_line) {
      EXPECT_TRUE(log.has(s.ignored_line)) << "at " << s.at_ms;
    }
  }
  // The time of the last accepted step, which shows that the ignored ones in between left no
  // trace.
  EXPECT_EQ(host_state().last_shortcut_ms.load_or(0), 1'400u);
}

// The compositor's binding of Alt+V launches the program with --toggle: the same press, the same
// 200 ms debounce, whichever of the two came first.
TEST_F(ShortcutTest, AToggleLaunchIsAPressOfTheShortcut) {
  app.main->visible = false;
  clock.set_wall_ms(10'000);
  // The launch stores 10'000 as the last press, so the key at 10'199 is 199 ms late and ignored.
  // The key at 10'200 is accepted and stored in turn, which makes the launch at 10'300 only 100 ms
  // late.
  handle_toggle_launch(app, clock);
  EXPECT_TRUE(log.has("[SHORTCUT] \u26A1 Toggle requested by a launch with --toggle"));
  EXPECT_TRUE(app.main->visible);
  EXPECT_EQ(toggles(), 1);
  trigger_at(10'199);
  EXPECT_TRUE(log.has("[SHORTCUT] Ignoring rapid trigger (199ms since last)"));
  EXPECT_EQ(toggles(), 1);
  trigger_at(10'200);
  EXPECT_EQ(toggles(), 2);
  clock.set_wall_ms(10'300);
  handle_toggle_launch(app, clock);
  EXPECT_TRUE(log.has("[SHORTCUT] Ignoring rapid trigger (100ms since last)"));
  EXPECT_EQ(toggles(), 2);
}

TEST_F(ShortcutTest, OnlyThePressTogglesHoweverLongTheKeyIsHeld) {
  for (std::int64_t held_ms : {80, 199, 200, 250, 3'000}) {
    // Each round starts again at 5'000. Without the reset, the time stored by the previous round
    // would be later than that and the first press would be ignored.
    host_state().reset();
    app.main->visible = false;
    log.clear();
    trigger_at(5'000, ShortcutState::Pressed);
    trigger_at(5'000 + held_ms, ShortcutState::Released);
    EXPECT_TRUE(app.main->visible) << "held " << held_ms << " ms";
    EXPECT_EQ(toggles(), 1) << "held " << held_ms << " ms";
    // The release leaves the debounce alone: a press 200 ms after the last one toggles, even
    // when it comes less than 200 ms after the release.
    trigger_at(std::max<std::int64_t>(5'200, 5'000 + held_ms + 100), ShortcutState::Pressed);
    EXPECT_EQ(toggles(), 2) << "held " << held_ms << " ms";
  }
}

TEST_F(ShortcutTest, TriggerLogLineNamesTheCombination) {
  trigger_at(5'000);
  EXPECT_TRUE(log.has("[SHORTCUT] \u26A1 Global shortcut triggered: " + alt_v.debug_description()));
  // rfind with position 0 is a starts-with check. The number after "id: " is left open.
  EXPECT_EQ(alt_v.debug_description().rfind("Shortcut { mods: ALT, key: KeyV, id: ", 0), 0u);
}

// A time before the epoch cannot be expressed as an unsigned count of milliseconds, so the press
// is dropped before the debounce stores anything. The fallback of 1 differs from the expected 0,
// so the check cannot pass on the fallback.
TEST_F(ShortcutTest, AClockBeforeTheEpochDropsTheTrigger) {
  trigger_at(-5);
  EXPECT_EQ(toggles(), 0);
  EXPECT_EQ(log.count_containing("[SHORTCUT] Failed to get current time: "), 1);
  EXPECT_EQ(host_state().last_shortcut_ms.load_or(1), 0u);
}

// Recovery keeps the stored 10'000 instead of starting from nothing: 10'100 is still refused as
// 100 ms late, and 10'200 passes at exactly 200 ms.
TEST_F(ShortcutTest, AFailedLockIsLoggedAndTheStoredTimeStillCounts) {
  host_state().last_shortcut_ms.store(10'000);
  host_state().last_shortcut_ms.mark_failed();
  trigger_at(10'100);
  EXPECT_TRUE(log.has(spdlog::level::err, "[SHORTCUT] Mutex poisoned, recovering"));
  EXPECT_EQ(toggles(), 0);
  trigger_at(10'200);
  EXPECT_EQ(toggles(), 1);
}

// The press passes the debounce, and the missing window is met only afterwards. The handler has no
// result to return, so the log line is the one sign of the failure.
TEST_F(ShortcutTest, NoMainWindow) {
  app.windows.clear();
  trigger_at(5'000);
  EXPECT_TRUE(log.has(spdlog::level::err, "[SHORTCUT] Failed to get main window"));
}

TEST_F(ShortcutTest, RegistrationLogLines) {
  auto service = std::make_shared<FakeShortcuts>();
  app.manage<ShortcutService>(service);
  register_global_shortcuts(app);
  EXPECT_EQ(service->registered, std::vector<std::string>{"alt+v"});
  // Compares the complete log, so an added, missing or reordered line fails the test.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[SHORTCUT] === STARTING GLOBAL SHORTCUTS REGISTRATION ===",
                             "[SHORTCUT] Got shortcut manager successfully",
                             "[SHORTCUT] Attempting to register alt+v...",
                             "[SHORTCUT] \u2705 Successfully registered alt+v (show/hide toggle)",
                             "[SHORTCUT] === GLOBAL SHORTCUTS REGISTRATION COMPLETED ===",
                         }));

  log.clear();
  // The service's own text has to appear at the end of the error line. A failed registration still
  // runs through to the closing COMPLETED line, so that line alone does not mean the shortcut
  // works.
  service->error = "the combination is already grabbed by another X client (XGrabKey: BadAccess)";
  register_global_shortcuts(app);
  EXPECT_TRUE(log.has(spdlog::level::err, "[SHORTCUT] \u274C Failed to register alt+v: " + service->error));
  EXPECT_TRUE(log.has(spdlog::level::err,
                      "[SHORTCUT] This could be due to permissions, conflicting shortcuts, or system restrictions"));
  EXPECT_TRUE(log.has("[SHORTCUT] === GLOBAL SHORTCUTS REGISTRATION COMPLETED ==="));
}

}  // namespace
}  // namespace quillory
