/*
 * Drives the hide-then-paste sequence with a fake app, a fake clock and a scripted keystroke. A
 * call to hide_and_paste_with hides the window and hands a worker body to the rig, which keeps it
 * until the test runs it; the waiting and the keystroke happen inside that body. The tests
 * therefore check the answer first, then run the worker and look at the sleeps, keystrokes, events
 * and log lines. The under_way flag ties requests on one rig together: while a paste is pending, a
 * further request hides the window again but starts no second worker.
 */
#include <gtest/gtest.h>

#include "lib/clipboard/hide_and_paste.hpp"
#include "logging/logging.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace quillory {
namespace {

using test_support::FakeApp;
using test_support::FakeClock;
using test_support::LogCapture;

// The sequence with a worker that is only run when the test says so, and a scripted keystroke.
struct PasteRig {
  FakeApp app{FakeApp::Posts::RunAtOnce};
  FakeClock clock;
  std::vector<std::function<void()>> workers;
  int pastes = 0;
  // A default VoidResult counts as success, so the keystroke works unless a test assigns an error
  // here.
  VoidResult paste_result;
  std::atomic<bool> under_way{false};
  PasteSteps steps;

  PasteRig() {
    app.main->visible = true;
    app.main->focused = true;
    // The steps keep the address of the flag and the lambdas below keep this, so the rig has to
    // stay where it was built; the atomic member already rules out copying it.
    steps.under_way = &under_way;
    steps.wait = [this](AppHandle& a, std::string_view tag) {
      // The real wait runs here on the fake clock, so its pauses can be read back from
      // clock.sleeps().
      return wait_until_hidden(a, tag, clock, HiddenProof::FocusPassed);
    };
    steps.paste = [this] {
      ++pastes;
      return paste_result;
    };
    steps.start_worker = [this](std::function<void()> body) {
      workers.push_back(std::move(body));
      return VoidResult{};
    };
  }
};

TEST(HideAndPaste, AnswersAfterTheHideAndPastesFromTheWorker) {
  LogCapture log(log_lib());
  PasteRig rig;
  auto answer = hide_and_paste_with(rig.app, rig.steps);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_FALSE(rig.app.main->visible);
  ASSERT_EQ(rig.workers.size(), 1u);
  EXPECT_EQ(rig.pastes, 0) << "the answer comes before the keystroke";

  rig.workers[0]();
  EXPECT_EQ(rig.pastes, 1);
  // Already hidden: the first check after 10 ms confirms it, then the settling pause.
  EXPECT_EQ(rig.clock.sleeps(), (std::vector<std::int64_t>{10, 80}));
  EXPECT_EQ(rig.app.event_count("paste-error"), 0);
  for (const char* line : {"info [HIDE_AND_PASTE] Command invoked - starting atomic hide+paste sequence",
                           "info [HIDE_AND_PASTE] Application hidden - spawning verification thread",
                           "info [HIDE_AND_PASTE] Hide verified, focus restored - triggering paste",
                           "info [HIDE_AND_PASTE] Paste triggered successfully - sequence complete"})
    EXPECT_EQ(log.count(line), 1) << line;
}

TEST(HideAndPaste, HideFailuresAnswerTheirTextAndStartNothing) {
  struct Case {
    std::function<void(FakeApp&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](FakeApp& app) { app.windows.erase("main"); }, "Failed to get main window"},
      {[](FakeApp& app) { app.main->failures["hide"] = "window is gone"; }, "Failed to hide window: window is gone"},
  };
  for (const auto& c : cases) {
    PasteRig rig;
    c.arrange(rig.app);
    auto answer = hide_and_paste_with(rig.app, rig.steps);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
    // The failure ends the sequence before the worker step, so it is reported in the answer alone
    // and no paste-error event follows.
    EXPECT_TRUE(rig.workers.empty());
    EXPECT_EQ(rig.pastes, 0);
    EXPECT_TRUE(rig.app.events().empty());
  }
}

TEST(HideAndPaste, AFailedKeystrokeIsSentAsPasteError) {
  LogCapture log(log_lib());
  PasteRig rig;
  rig.paste_result = make_error("XTest failed: no key code for v");
  // The request succeeds even though the keystroke will fail: the caller has its answer before the
  // worker runs, so the failure is reported as an event.
  ASSERT_TRUE(hide_and_paste_with(rig.app, rig.steps).ok());
  rig.workers.at(0)();
  auto events = rig.app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "paste-error");
  EXPECT_EQ(events[0].second, Json("XTest failed: no key code for v"));
  EXPECT_EQ(log.count("error [HIDE_AND_PASTE] Paste failed: XTest failed: no key code for v"), 1);
}

TEST(HideAndPaste, AWorkerThatCannotStartIsAnError) {
  PasteRig rig;
  rig.steps.start_worker = [](std::function<void()>) -> VoidResult {
    return make_error("Resource temporarily unavailable");
  };
  auto answer = hide_and_paste_with(rig.app, rig.steps);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Resource temporarily unavailable");
  EXPECT_EQ(rig.pastes, 0);
}

TEST(HideAndPaste, WaitsUntilTheFocusHasLeftTheHiddenWindow) {
  PasteRig rig;
  // Each pause is one and a half times the one before, rounded down: 10, 15, 22 (from 22.5), 33.
  // The fourth look finds the focus gone, and the closing 80 is the settling pause.
  rig.app.main->focus_kept_for_checks = 3;
  ASSERT_TRUE(hide_and_paste_with(rig.app, rig.steps).ok());
  rig.workers.at(0)();
  EXPECT_EQ(rig.pastes, 1);
  // Unmapped at once, but the keys are still ours for three looks: 10, 15, 22, then 33 ms.
  EXPECT_EQ(rig.clock.sleeps(), (std::vector<std::int64_t>{10, 15, 22, 33, 80}));
  EXPECT_EQ(rig.app.event_count("paste-error"), 0);
}

TEST(HideAndPaste, AWindowThatNeverLetsGoIsNotPastedIntoAndTheFailureIsSent) {
  struct Case {
    const char* name;
    std::function<void(FakeApp&)> arrange;
  };
  const std::vector<Case> cases = {
      {"stays mapped", [](FakeApp& app) { app.main->hides_on_request = false; }},
      {"keeps the focus", [](FakeApp& app) { app.main->focus_kept_for_checks = 1'000; }},
  };
  for (const auto& c : cases) {
    LogCapture log(log_lib());
    PasteRig rig;
    c.arrange(rig.app);
    ASSERT_TRUE(hide_and_paste_with(rig.app, rig.steps).ok()) << c.name;
    rig.workers.at(0)();
    EXPECT_EQ(rig.pastes, 0) << c.name;
    std::int64_t total = 0;
    for (auto s : rig.clock.sleeps()) total += s;
    // This is a minimum, because the growing pauses need not add up to exactly 2000 ms when the
    // wait gives up.
    EXPECT_GE(total, 2000 + 80) << c.name;
    EXPECT_EQ(rig.app.event_count("paste-error"), 1) << c.name;
    EXPECT_EQ(rig.app.events().at(0).second, Json(std::string(kPasteFocusNotReturned))) << c.name;
    EXPECT_EQ(log.count("info [HIDE_AND_PASTE] Hide verified, focus restored - triggering paste"), 0) << c.name;
    // The flag has to be cleared on the failure path too, or every later request would be taken
    // for one made during a paste.
    EXPECT_FALSE(rig.under_way) << c.name;
  }
}

TEST(HideAndPaste, ASecondRequestDuringAPasteSendsNoSecondKeystroke) {
  PasteRig rig;
  ASSERT_TRUE(hide_and_paste_with(rig.app, rig.steps).ok());
  ASSERT_TRUE(hide_and_paste_with(rig.app, rig.steps).ok());
  // Both requests hide the window; only the start of the worker is held back by the flag.
  EXPECT_EQ(rig.app.main->call_count("hide"), 2);
  ASSERT_EQ(rig.workers.size(), 1u);
  rig.workers[0]();
  EXPECT_EQ(rig.pastes, 1);
  // Once the paste is done, the next request pastes again; so does one after a worker that never started.
  ASSERT_TRUE(hide_and_paste_with(rig.app, rig.steps).ok());
  ASSERT_EQ(rig.workers.size(), 2u);
  rig.workers[1]();
  EXPECT_EQ(rig.pastes, 2);

  PasteRig failing;
  failing.steps.start_worker = [](std::function<void()>) -> VoidResult { return make_error("no threads"); };
  // With no worker body to run, the request itself has to clear the flag when the start fails.
  EXPECT_FALSE(hide_and_paste_with(failing.app, failing.steps).ok());
  EXPECT_FALSE(failing.under_way);
}

}  // namespace
}  // namespace quillory
