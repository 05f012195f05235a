// Quitting: the page is asked to finish its store writes, and the program exits on its answer or
// when the time limit runs out, once.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/quit.hpp"
#include "lib/run.hpp"
#include "logging/logging.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace quillory {
namespace {

using namespace test_support;
using std::chrono::milliseconds;

// The waiting body runs at once on the test's thread; the fake clock makes its sleeps instant.
VoidResult run_inline(std::function<void()> body) {
  body();
  return {};
}

void answer(FakeApp& app, std::string_view event = kStoreWritesFinishedEvent) { app.emit(std::string(event), nullptr); }

TEST(QuitTest, ExitsOnThePagesAnswerOrAtTheLimit) {
  struct Case {
    const char* why;
    std::optional<std::int64_t> answer_after_ms;  // none: the page never answers
    std::int64_t expect_waited_ms;
    const char* expect_log;
    std::string_view event = kStoreWritesFinishedEvent;  // what comes at `answer_after_ms`
  };
  const Case cases[] = {
      {"nothing pending: the page answers at once", 0, 0, "[APP] The page finished its store writes - exiting"},
      {"a large pinned list still being written", 300, 300, "[APP] The page finished its store writes - exiting"},
      {"a hung page", std::nullopt, kQuitFlushLimit.count(),
       "[APP] The page did not finish its store writes within 10000 ms - exiting"},
      {"the page's process ends while it writes (a logout's TERM reached it first)", 300, 300,
       "[APP] The page ended before it finished its store writes - exiting", kWebProcessEndedEvent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeApp app;
    FakeClock clock;
    LogCapture log{log_lib()};
    if (c.answer_after_ms == 0) {
      app.listen(std::string(kQuitRequestedEvent), [&app](const Json&) { answer(app); });
    } else if (c.answer_after_ms) {
      clock.on_sleep = [&](milliseconds) {
        if (clock.slept_ms() == *c.answer_after_ms) answer(app, c.event);
      };
    }
    quit_after_page_writes(app, run_inline, clock);
    EXPECT_EQ(app.event_count(std::string(kQuitRequestedEvent)), 1);
    EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
    EXPECT_EQ(clock.slept_ms(), c.expect_waited_ms);
    EXPECT_TRUE(log.has(c.expect_log)) << testing::PrintToString(log.texts());
  }
}

TEST(QuitTest, ARequestWhileWaitingDoesNotExitEarly) {
  FakeApp app;
  FakeClock clock;
  clock.on_sleep = [&](milliseconds) {
    if (clock.slept_ms() == 100) quit_after_page_writes(app, run_inline, clock);  // the tray's Quit, again
    if (clock.slept_ms() == 200) {
      EXPECT_TRUE(app.exit_codes().empty());
    }
    if (clock.slept_ms() == 400) answer(app);
  };
  quit_after_page_writes(app, run_inline, clock);
  EXPECT_EQ(app.event_count(std::string(kQuitRequestedEvent)), 1);
  EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
  EXPECT_EQ(clock.slept_ms(), 400);

  answer(app);  // a late second answer
  EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
}

TEST(QuitTest, AQuitSignalTakesTheWayOfTheTraysQuit) {
  FakeApp app;
  LogCapture log{log_lib()};
  app.listen(std::string(kQuitRequestedEvent), [&app](const Json&) { answer(app); });
  handle_run_event(app, RunEvent::QuitSignal);
  EXPECT_EQ(app.event_count(std::string(kQuitRequestedEvent)), 1);
  EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(log.has("[APP] The page finished its store writes - exiting"));
}

TEST(QuitTest, WithoutAThreadToWaitOnItExitsAtOnce) {
  FakeApp app;
  FakeClock clock;
  LogCapture log{log_lib()};
  quit_after_page_writes(
      app, [](std::function<void()>) -> VoidResult { return make_error("no threads"); }, clock);
  EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(log.has("[APP] Cannot wait for the page's store writes: no threads"));
}

}  // namespace
}  // namespace quillory
