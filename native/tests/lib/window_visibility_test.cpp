// Main-window visibility: the show sequence, the wait until hidden, the toggle's decision,
// hide_app with its background worker, and the window events.
#include <gtest/gtest.h>

#include <thread>

#include "lib/host_state.hpp"
#include "lib/window_visibility.hpp"
#include "logging/logging.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_window_state.hpp"
#include "support/log_capture.hpp"
#include "support/page_stand_in.hpp"
#include "support/recording_reports.hpp"

namespace quillory {
namespace {

using namespace test_support;
using std::chrono::milliseconds;

// The fixture keeps its own pointer to the window state service, so a test can inject a save error
// and read the recorded saves after the app has been given the service. host_state() holds
// stay_on_top and last_show_ms, both of which steer the toggle, hence the reset around each test.
class VisibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_state().reset();
    app.manage<WindowStateService>(state);
  }
  void TearDown() override { host_state().reset(); }

  FakeApp app;
  FakeClock clock;
  std::shared_ptr<FakeWindowState> state = std::make_shared<FakeWindowState>();
  LogCapture log{log_lib()};
};

// The toggle hides only when the window is visible, not minimized, was shown at least 150 ms ago,
// and is either focused or kept on top. Anything else shows it. So a focused window shown 150 ms
// ago is hidden, while at 149 ms the same window is shown again.
TEST_F(VisibilityTest, ToggleDecision) {
  struct Case {
    bool visible, minimized, focused;
    std::uint64_t since_show_ms;
    bool stay_on_top;
    ToggleAction expect;
    const char* why;
  };
  const Case cases[] = {
      {false, false, false, 10'000, false, ToggleAction::Show, "hidden window"},
      {false, false, false, 100, true, ToggleAction::Show, "hidden window, just shown"},
      {true, false, true, 10'000, false, ToggleAction::Hide, "focused, shown long ago"},
      {true, false, true, 150, true, ToggleAction::Hide, "focused, shown exactly 150 ms ago, kept on top"},
      {true, false, true, 149, false, ToggleAction::Show, "focused but shown 149 ms ago"},
      {true, true, true, 10'000, false, ToggleAction::Show, "focused but minimized"},
      {true, false, false, 10'000, false, ToggleAction::Show, "behind other windows: brought to the front"},
      {true, false, false, 10'000, true, ToggleAction::Hide, "unfocused but kept on top"},
      {true, false, false, 100, true, ToggleAction::Show, "unfocused, kept on top, just shown"},
      {true, true, false, 10'000, true, ToggleAction::Show, "unfocused, kept on top, minimized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    host_state().reset();
    host_state().stay_on_top.store(c.stay_on_top);
    // A new app and service for each case, because calls() and saves() record everything since
    // construction and are compared in full below.
    FakeApp a;
    auto s = std::make_shared<FakeWindowState>();
    a.manage<WindowStateService>(s);
    a.main->visible = c.visible;
    a.main->minimized = c.minimized;
    a.main->focused = c.focused;
    FakeClock clk;
    // The subtraction is unsigned, so the fake clock has to start at 10'000 ms or later; an
    // earlier start would wrap and leave a last show far in the future.
    host_state().last_show_ms.store(static_cast<std::uint64_t>(clk.now_ms()) - c.since_show_ms);

    handle_window_visibility(a, *a.main, clk);

    // A show ends in the same state whatever it started from, also for a window that was visible
    // already. It renews the time of the last show, which restarts the 150 ms, and it does not
    // save the window state.
    if (c.expect == ToggleAction::Show) {
      EXPECT_TRUE(a.main->visible);
      EXPECT_TRUE(a.main->focused);
      EXPECT_FALSE(a.main->minimized);
      EXPECT_TRUE(s->saves().empty());
      EXPECT_EQ(host_state().last_show_ms.load_or(0), static_cast<std::uint64_t>(clk.now_ms()));
    } else {
      EXPECT_FALSE(a.main->visible);
      EXPECT_EQ(s->saves(), std::vector<std::uint32_t>{63});
      auto calls = a.main->calls();
      // Always-on-top is cleared first and the window hidden second. The call is made even when
      // the setting is off.
      EXPECT_EQ(calls, (std::vector<std::string>{"set_always_on_top(false)", "hide"}));
    }
  }
}

// The second toggle finds a visible, focused window that would normally be hidden. Only 100 ms
// have passed since the first show, so it counts as recently activated and is shown again: a
// double press does not make the window flash up and vanish.
TEST_F(VisibilityTest, TwoTogglesOnAHiddenWindowBothShow) {
  handle_window_visibility(app, *app.main, clock);
  EXPECT_TRUE(app.main->visible);
  clock.advance(milliseconds(100));
  handle_window_visibility(app, *app.main, clock);
  EXPECT_TRUE(app.main->visible);
  EXPECT_TRUE(
      log.has("[WINDOW] Showing window (minimized=false, hidden=false, focused=true, recently_activated=true)"));
}

// The stored time is the present moment, which alone would make the toggle show. The failed lock
// makes that value unusable, so the show counts as long past and the window is hidden. The
// shortcut's debounce does the opposite and goes on using its stored time.
TEST_F(VisibilityTest, AFailedLastShowLockCountsAsLongPast) {
  app.main->visible = app.main->focused = true;
  host_state().last_show_ms.store(static_cast<std::uint64_t>(clock.now_ms()));
  host_state().last_show_ms.mark_failed();
  handle_window_visibility(app, *app.main, clock);
  EXPECT_FALSE(app.main->visible);
}

// Losing the saved state is less bad than a window that will not hide, so the error is logged and
// the hide carries on.
TEST_F(VisibilityTest, ToggleHideGoesOnWhenSavingTheStateFails) {
  app.main->visible = app.main->focused = true;
  state->save_error = "disk full";
  handle_window_visibility(app, *app.main, clock);
  EXPECT_FALSE(app.main->visible);
  EXPECT_TRUE(log.has(spdlog::level::err, "[WINDOW_STATE] Failed to save window state before hiding: disk full"));
}

// The order matters: the state is restored before the window is shown, and the focus and
// always-on-top steps follow the show. The time of the last show is recorded along with a
// completed sequence, and it is what the toggle's 150 ms are measured from.
TEST_F(VisibilityTest, ShowSequenceLogsItsStepsAndRecordsTheTime) {
  host_state().stay_on_top.store(true);
  ASSERT_TRUE(show_main_window(app, "STARTUP", true, clock));
  EXPECT_EQ(state->restores(), std::vector<std::uint32_t>{63});
  EXPECT_TRUE(app.main->always_on_top);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[STARTUP] Show requested (restore_state=true, stay_on_top=true)",
                             "[STARTUP] Window state restored before showing",
                             "[STARTUP] Window shown",
                             "[STARTUP] Window focused",
                             "[STARTUP] Window always_on_top set to true",
                             "[STARTUP] Show sequence completed",
                         }));
  EXPECT_EQ(host_state().last_show_ms.load_or(0), static_cast<std::uint64_t>(clock.now_ms()));
}

// The steps fall into two groups. A failed restore or unminimize is reported and the sequence goes
// on to show the window; a failed show, focus or always-on-top ends it with an error. For
// always-on-top the two texts differ: the report names the value it tried to set, the answer does
// not.
TEST_F(VisibilityTest, ShowSequenceFailures) {
  struct Case {
    const char* failing;
    std::string answer;    // empty: the sequence succeeds
    std::string reported;  // the report's text
  };
  const Case cases[] = {
      {"restore", "", "[APP] Failed to restore window state before showing: E"},
      {"unminimize", "", "[APP] Failed to unminimize window: E"},
      {"show", "Failed to show window: E", "[APP] Failed to show window: E"},
      {"set_focus", "Failed to focus window: E", "[APP] Failed to focus window: E"},
      {"set_always_on_top", "Failed to set always_on_top: E", "[APP] Failed to set always_on_top to true: E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    host_state().reset();
    host_state().stay_on_top.store(true);
    FakeApp a;
    auto s = std::make_shared<FakeWindowState>();
    a.manage<WindowStateService>(s);
    // Restoring is done by the window state service and the other steps by the window, so the
    // error is planted in a different fake.
    if (std::string(c.failing) == "restore")
      s->restore_error = "E";
    else
      a.main->failures[c.failing] = "E";
    RecordingReports reports;
    auto r = show_main_window(a, "APP", true, clock);
    if (c.answer.empty()) {
      EXPECT_TRUE(r);
      EXPECT_TRUE(a.main->visible);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.answer);
      // This holds for a failed focus or always-on-top as well, even though the show step before
      // them succeeded. The time was reset to 0, and the fallback of 1 keeps an unreadable value
      // from passing.
      EXPECT_EQ(host_state().last_show_ms.load_or(1), 0u) << "a failed show leaves the time of the last show";
    }
    EXPECT_EQ(reports.reports(), (std::vector<std::pair<std::string, std::string>>{{"error", c.reported}}));
  }
}

// Each of the three entry points looks the window up first and gives the same text when it is
// missing.
TEST_F(VisibilityTest, ShowAndHideWithoutAMainWindow) {
  app.windows.clear();
  auto shown = show_main_window(app, "APP", false, clock);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "Failed to get main window");
  auto hidden = hide_main_window(app, "APP");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "Failed to get main window");
  auto h = hide_app(app, start_detached_worker, clock);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "Failed to get main window");
}

TEST_F(VisibilityTest, HideAnswersTheWindowsError) {
  app.main->visible = true;
  app.main->failures["hide"] = "X";
  auto r = hide_main_window(app, "WINDOW");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to hide window: X");
  // The success line must not appear when the window refused to hide.
  EXPECT_EQ(log.count_containing("hidden via"), 0);
}

// ---- wait_until_hidden ----

TEST_F(VisibilityTest, WaitGivesUpAfter2000msThenSettles) {
  app.main->visible = true;
  wait_until_hidden(app, "HIDE_AND_PASTE", clock);
  std::vector<std::int64_t> expected = {10, 15, 22, 33, 49, 73};
  for (int i = 0; i < 18; ++i) expected.push_back(100);
  // The last 80 ms are a settling pause. It follows every outcome tested here: hidden, timed out,
  // or window gone.
  expected.push_back(80);
  EXPECT_EQ(clock.sleeps(), expected);
  EXPECT_EQ(clock.slept_ms(), 2002 + 80);
  EXPECT_TRUE(
      log.has(spdlog::level::warn, "[HIDE_AND_PASTE] Visibility check timed out after 2000ms, assuming hidden"));
}

// The wait sleeps before it looks, so even a window that is hidden from the start costs 10 ms plus
// the 80 ms pause.
TEST_F(VisibilityTest, WaitOnAHiddenWindowTakesOneCheck) {
  wait_until_hidden(app, "APP_HIDE_BG", clock);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::int64_t>{10, 80}));
  EXPECT_TRUE(log.has("[APP_HIDE_BG] Window confirmed hidden after 10ms"));
}

TEST_F(VisibilityTest, WaitEndsWhenTheWindowHidesOrGoes) {
  app.main->visible = true;
  // The fake clock records a sleep before it calls the hook, so the window hides during the third
  // sleep and the check right after it sees that: 10 + 15 + 22 = 47 ms.
  clock.on_sleep = [&](milliseconds) {
    if (clock.sleeps().size() == 3) app.main->set_visible(false);
  };
  wait_until_hidden(app, "APP_HIDE_BG", clock);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::int64_t>{10, 15, 22, 80}));
  EXPECT_TRUE(log.has("[APP_HIDE_BG] Window confirmed hidden after 47ms"));

  // A second clock starts with an empty list of sleeps and without the hook, which would otherwise
  // reach for a main window that is gone.
  FakeClock other;
  app.windows.clear();
  wait_until_hidden(app, "HIDE_AND_PASTE", other);
  EXPECT_EQ(other.sleeps(), (std::vector<std::int64_t>{10, 80}));
  EXPECT_TRUE(log.has("[HIDE_AND_PASTE] Main window not found, assuming hidden"));
}

// A failed query says nothing about the window, so it is logged and counts neither as hidden nor
// as a reason to stop. The error is lifted during the second sleep, and the next check finds the
// window hidden.
TEST_F(VisibilityTest, WaitKeepsLookingAfterAFailedQuery) {
  app.main->failures["is_visible"] = "X connection lost";
  clock.on_sleep = [&](milliseconds) {
    if (clock.sleeps().size() == 2) app.main->failures.clear();
  };
  wait_until_hidden(app, "APP_HIDE_BG", clock);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::int64_t>{10, 15, 80}));
  EXPECT_TRUE(log.has(spdlog::level::err, "[APP_HIDE_BG] Error checking visibility: X connection lost"));
}

// ---- hide_app ----

TEST_F(VisibilityTest, HideAppAnswersBeforeTheWorkerAnnouncesTheHide) {
  app.main->visible = true;
  app.main->always_on_top = true;
  // The starter below keeps the worker's body instead of running it. This opens a gap between the
  // answer of hide_app and the background work, in which the test can look at the state.
  std::function<void()> worker;
  auto r = hide_app(
      app,
      [&](std::function<void()> body) -> VoidResult {
        worker = std::move(body);
        return {};
      },
      clock);
  ASSERT_TRUE(r);
  // The window is already hidden when hide_app returns; only the announcement is left to the
  // worker.
  EXPECT_FALSE(app.main->visible);
  EXPECT_FALSE(app.main->always_on_top);
  EXPECT_EQ(app.event_count("window-hidden"), 0);
  EXPECT_TRUE(state->saves().empty()) << "hide_app does not save the window state";

  ASSERT_TRUE(worker);
  // Runs on the test's own thread. The worker's wait goes through the fake clock, so the event has
  // been emitted when this returns.
  worker();
  EXPECT_EQ(app.events(), (std::vector<std::pair<std::string, Json>>{{"window-hidden", nullptr}}));
  EXPECT_TRUE(log.has("[APP_HIDE_BG] window-hidden event emitted successfully"));
}

// The detached worker uses the fixture's app, so the test must not end before the worker has. It
// polls the log 400 times at 5 ms, about 2 s in all, and then checks the event.
TEST_F(VisibilityTest, HideAppOnARealThread) {
  app.main->visible = true;
  ASSERT_TRUE(hide_app(app, start_detached_worker, clock));
  // The worker's last step is its log line; after it nothing touches the fixture.
  for (int i = 0; i < 400 && !log.has("[APP_HIDE_BG] window-hidden event emitted successfully"); ++i)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(app.event_count("window-hidden"), 1);
}

// The hide comes before the worker is started, so a failed start does not bring the window back.
// The caller gets an error although the window is hidden, and the window-hidden event has no
// worker to send it.
TEST_F(VisibilityTest, HideAppReportsAWorkerThatCannotStart) {
  app.main->visible = true;
  RecordingReports reports;
  auto r = hide_app(
      app, [](std::function<void()>) -> VoidResult { return make_error("Resource temporarily unavailable"); }, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to start the background hide worker: Resource temporarily unavailable");
  EXPECT_FALSE(app.main->visible);
  EXPECT_EQ(reports.messages(),
            std::vector<std::string>{
                "[APP_HIDE] Failed to start the background hide worker: Resource temporarily unavailable"});
}

// A worker started here would announce a hide that did not happen, so the error returns before the
// starter is called.
TEST_F(VisibilityTest, HideAppWithAFailingHideStartsNoWorker) {
  app.main->visible = true;
  app.main->failures["hide"] = "E";
  bool started = false;
  auto r = hide_app(
      app,
      [&](std::function<void()>) -> VoidResult {
        started = true;
        return {};
      },
      clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to hide window: E");
  EXPECT_FALSE(started);
}

// ---- window events ----

TEST_F(VisibilityTest, CloseRequestSavesTheStateAndExitsWithZero) {
  state->save_error = "read-only folder";  // ignored: the close goes on
  answer_quit_requests(app);
  // The null pointer is a case of its own: the handler must cope with an event that offers no way
  // to prevent the close.
  handle_window_event(app, *app.main, WindowEvent{WindowEventKind::CloseRequested, nullptr});
  EXPECT_EQ(state->saves(), std::vector<std::uint32_t>{63});
  EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(log.has("[WINDOW_EVENT] Close requested - saving state and quitting"));
}

// Nobody answers the quit request in this test, so the close stops halfway: state saved, window
// hidden, no exit code. The exit follows only when the page's event arrives, which the test emits
// by hand.
TEST_F(VisibilityTest, CloseRequestHidesTheWindowAndKeepsItUntilThePageHasWritten) {
  app.main->visible = true;
  bool prevent_close = false;
  handle_window_event(app, *app.main, WindowEvent{WindowEventKind::CloseRequested, &prevent_close});
  // Destroying the window would end the event loop, and the page's writes with it.
  EXPECT_TRUE(prevent_close);
  EXPECT_FALSE(app.main->visible);
  EXPECT_EQ(state->saves(), std::vector<std::uint32_t>{63});
  EXPECT_TRUE(app.exit_codes().empty());
  app.emit(std::string(kStoreWritesFinishedEvent), nullptr);
  EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(log.has("[APP] The page finished its store writes - exiting")) << testing::PrintToString(log.texts());
}

// Focus acts only when the setting is on, and blur only when it is off. A window that is kept on
// top therefore stays there when it loses focus, and an ordinary one is not raised by gaining it.
TEST_F(VisibilityTest, FocusAndBlurFollowTheStayOnTopSetting) {
  struct Case {
    WindowEventKind kind;
    bool stay_on_top;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {WindowEventKind::Focused, true, {"set_always_on_top(true)"}},
      {WindowEventKind::Focused, false, {}},
      {WindowEventKind::Blurred, false, {"set_always_on_top(false)"}},
      {WindowEventKind::Blurred, true, {}},
  };
  for (const Case& c : cases) {
    host_state().stay_on_top.store(c.stay_on_top);
    FakeApp a;
    handle_window_event(a, *a.main, WindowEvent{c.kind, nullptr});
    EXPECT_EQ(a.main->calls(), c.calls) << "focused=" << (c.kind == WindowEventKind::Focused)
                                        << " stay_on_top=" << c.stay_on_top;
    EXPECT_TRUE(a.exit_codes().empty());
  }
}

}  // namespace
}  // namespace quillory
