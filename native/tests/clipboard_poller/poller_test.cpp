/*
 * Drives the clipboard poller one cycle at a time with a fake clipboard, a fake clock and recorded
 * events, and checks what it emits and logs. PollerRig ties these together: a test sets the
 * clipboard, calls run_cycle() and compares running totals. Expected log lines contain the poll
 * number, so adding or moving a cycle changes the lines that follow. Change keys, permission
 * phrases, the stored interval and the wait between cycles are also tested directly, without a
 * rig. Where the wait falls back to a plain sleep, the test spends real time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "clipboard_poller/fingerprint.hpp"
#include "clipboard_poller/poller.hpp"
#include "logging/logging.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clipboard.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/recording_events.hpp"

namespace quillory {
namespace {

using test_support::FakeApp;
using test_support::FakeClipboard;
using test_support::FakeClock;
using test_support::LogCapture;
using test_support::RecordingEvents;

Bytes seq(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}
// Built from iterators rather than as a C string: seq() begins with a zero byte, which would end a
// C string at length 0.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Expected text keys come from an independent SipHash-1-3 with a zero key (Python's str/bytes
// hash under PYTHONHASHSEED=0) over the bytes followed by 0xFF; image keys from b3sum.
TEST(ChangeFingerprint, KeysAndJoining) {
  // An absent part is nullopt, which differs from an empty one: empty bytes for the image still
  // give a key, while nullopt gives none.
  struct Row {
    const char* what;
    std::optional<std::string> text;
    std::optional<Bytes> rgba;
    std::optional<std::string> expected;
  };
  const std::string img8 = "image:8:e576e94c11c598aad6ac7815010f1c1525c21dec54cf177a8be6a6142c7a39a4";
  // A key is the kind, the length in bytes and the digest. The UTF-8 row has 7 characters but 1 +
  // 2 + 3 + 1 + 3 = 10 bytes. The lengths 7, 8 and 64 sit around the hash's 8-byte words: with the
  // closing 0xFF, 7 bytes fill one word exactly, while 8 bytes spill into a second.
  const std::vector<Row> rows = {
      {"abc", "abc", std::nullopt, "text:3:ef09e0f4895a251d"},
      {"spaces only", "   ", std::nullopt, "text:3:d40294a079802c09"},
      {"multi-byte UTF-8 counts bytes", "h\xc3\xa9llo \xe2\x9c\x93", std::nullopt, "text:10:5c5a89ead74cb8c0"},
      {"one byte short of a word", str(seq(7)), std::nullopt, "text:7:01e16b28a4551c5b"},
      {"exactly one word", str(seq(8)), std::nullopt, "text:8:a2435468dc022489"},
      {"several words", str(seq(64)), std::nullopt, "text:64:682a848564e4f385"},
      {"long text", std::string(1000, 'x'), std::nullopt, "text:1000:3327a3f3e3de2491"},
      {"empty text is no key", "", std::nullopt, std::nullopt},
      {"image", std::nullopt, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, img8},
      {"zero-byte image", std::nullopt, Bytes{}, "image:empty"},
      {"both joined", "abc", Bytes{1, 2, 3, 4, 5, 6, 7, 8}, "text:3:ef09e0f4895a251d_" + img8},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    std::optional<std::string> text_key, image_key;
    // Empty text is dropped here, before hashing, whereas a zero-byte image is passed on and gets
    // the key image:empty.
    if (r.text && !r.text->empty()) text_key = text_change_key(*r.text);
    if (r.rgba) image_key = image_change_key(*r.rgba);
    EXPECT_EQ(join_change_keys(text_key, image_key), r.expected) << r.what;
  }
  // Joining also ignores a key that is present but empty, so no stray underscore stands before the
  // image key.
  EXPECT_EQ(join_change_keys(std::string(), std::string("image:empty")), "image:empty") << "an empty key is absent";
}

TEST(ChangeFingerprint, LargeImageMatchesB3sum) {
  // Several BLAKE3 chunks, so the SIMD paths of the library are the ones checked.
  Bytes rgba(300 * 200 * 4);
  // i * 31 alone repeats every 256 bytes, which would make all 1024-byte chunks alike. The i >> 7
  // part makes neighbouring chunks differ, so mixing them up would change the digest.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 7));
  char name[] = "/tmp/quillory-b3-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, rgba.data(), rgba.size()), static_cast<ssize_t>(rgba.size()));
  close(fd);
  // Only the digest is printed, without the file name. Error output is thrown away, so a missing
  // b3sum shows up as no output at all and leads to the skip below.
  std::string cmd = std::string("b3sum --no-names ") + name + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char out[128] = {};
  bool got = p && fgets(out, sizeof out, p.get());
  // pclose waits for the command to end. Doing this and the unlink before the skip and the
  // comparison means that neither outcome leaves the temporary file behind.
  p.reset();
  unlink(name);
  if (!got) GTEST_SKIP() << "b3sum is not installed";
  std::string digest(out);
  // For 64 hex digits and a newline the last kept index is 63, so erasing starts at 64. A line of
  // only newlines gives npos + 1 = 0 and becomes empty.
  digest.erase(digest.find_last_not_of("\r\n") + 1);
  EXPECT_EQ(image_change_key(rgba), "image:240000:" + digest);
}

// A poller on a fake clipboard; each step sets the clipboard, then runs one cycle.
struct PollerRig {
  std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>();
  RecordingEvents events;
  FakeClock clock;
  std::shared_ptr<PollerState> state = new_poller_state();
  // Declared last because members are initialised in order and the loop is built from the ones
  // above. The lambda shares ownership of the same fake that the tests go on changing.
  ClipboardPollingLoop loop{events, state, [c = clip]() -> std::shared_ptr<ClipboardReader> { return c; }, clock};

  // Changes the text alone. The image keeps its last value or error, so a test that leaves a
  // secret or failing state must reset the image itself.
  void set_text(const std::string& t) { clip->text = t; }
  // The size is 2 by 1 pixels at 4 bytes each, which is why the tests pass eight bytes.
  void set_image(Bytes rgba) { clip->image = ClipboardImage{2, 1, std::move(rgba)}; }
  // An empty clipboard is an error with its own code from both reads. That is a different case
  // from a text of length zero.
  void empty() {
    clip->text = make_error("The clipboard is empty", ErrorCode::ClipboardEmpty);
    clip->image = make_error("The clipboard is empty", ErrorCode::ClipboardEmpty);
  }
  int changed() const { return events.count("clipboard-changed"); }
};

TEST(ClipboardPoller, FirstCycleWithContentThenUnchanged) {
  LogCapture log(log_poller());
  PollerRig rig;
  rig.set_text("abc");
  rig.loop.run_cycle();
  EXPECT_EQ(rig.changed(), 1);
  EXPECT_EQ(log.count("info [CLIPBOARD_POLLER] Poll #1 - Clipboard changed! Emitting event"), 1);
  // The event carries no content, only the fact of a change.
  EXPECT_TRUE(rig.events.events()[0].second.is_null());
  rig.loop.run_cycle();
  rig.loop.run_cycle();
  EXPECT_EQ(rig.changed(), 1);
  EXPECT_EQ(rig.loop.poll_count(), 3u);
}

TEST(ClipboardPoller, EventsFollowContentChanges) {
  struct Step {
    // The count is the total since the rig was made, not the number for this step: A, B, A reads
    // 1, 2, 3.
    std::function<void(PollerRig&)> set;
    int events_after;
  };
  // The text is captured by value, because the step runs long after this call has returned.
  auto text = [](std::string t) { return [t](PollerRig& r) { r.set_text(t); }; };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // Emptying the clipboard sends nothing but forgets the last key, so the old text A counts as new
  // and the total goes from 1 to 2. A read that throws has the same effect: A is sent again once
  // reading works.
  const std::vector<Case> cases = {
      {"A, B, A sends three", {{text("A"), 1}, {text("B"), 2}, {text("A"), 3}}},
      {"the same text again sends nothing", {{text("A"), 1}, {text("A"), 1}}},
      {"an empty clipboard at start sends nothing", {{[](PollerRig& r) { r.empty(); }, 0}}},
      {"emptied, then the old content again", {{text("A"), 1}, {[](PollerRig& r) { r.empty(); }, 1}, {text("A"), 2}}},
      {"an empty text is no content", {{text(""), 0}, {text(" "), 1}}},
      {"a change of the image alone",
       {{[](PollerRig& r) {
           r.set_text("A");
           r.set_image({1, 2, 3, 4, 5, 6, 7, 8});
         },
         1},
        {[](PollerRig& r) {
           // Only the last byte differs, 9 instead of 8, and the text is still A. The image half
           // of the joined key is enough to make a change.
           r.set_image({1, 2, 3, 4, 5, 6, 7, 9});
         },
         2},
        {[](PollerRig& r) {
           r.set_image({1, 2, 3, 4, 5, 6, 7, 9});
         },
         2}}},
      {"a failed read job leaves that part out",
       {{text("A"), 1},
        {[](PollerRig& r) { r.clip->throw_on_read = true; }, 1},
        {[](PollerRig& r) { r.clip->throw_on_read = false; }, 2}}},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, so the totals start at 0 and no key is carried over from the case
    // before.
    PollerRig rig;
    int i = 0;
    for (const auto& s : c.steps) {
      s.set(rig);
      rig.loop.run_cycle();
      EXPECT_EQ(rig.changed(), s.events_after) << c.what << ", step " << i++;
    }
    EXPECT_EQ(rig.events.count("permission-error"), 0) << c.what;
  }
}

TEST(ClipboardPoller, EmptiedClipboardLogsOneReset) {
  LogCapture log(log_poller());
  PollerRig rig;
  rig.set_text("A");
  rig.loop.run_cycle();
  rig.empty();
  rig.loop.run_cycle();
  rig.loop.run_cycle();
  EXPECT_EQ(log.count("info [CLIPBOARD_POLLER] Poll #2 - Clipboard is now empty, resetting hash"), 1);
  // The two lines are the change at poll 1 and the reset at poll 2. The third cycle finds the
  // clipboard still empty and stays silent.
  EXPECT_EQ(log.lines().size(), 2u);
}

// A password manager's copy: its coming and its going are no change, and only the skip is logged.
TEST(ClipboardPoller, SecretContentIsSkippedWithOneLine) {
  LogCapture log(log_poller());
  PollerRig rig;
  const auto secret = [](PollerRig& r) {
    r.clip->text = make_error("marked secret", ErrorCode::Secret);
    r.clip->image = make_error("marked secret", ErrorCode::Secret);
  };
  rig.set_text("A");
  rig.loop.run_cycle();
  secret(rig);
  rig.loop.run_cycle();
  rig.loop.run_cycle();
  EXPECT_EQ(log.count("info [CLIPBOARD_POLLER] Poll #2 - Clipboard content marked secret by its owner, skipped"), 1);
  EXPECT_EQ(log.lines().size(), 2u) << "no reset line";
  EXPECT_EQ(rig.changed(), 1);
  // Back to the content from before: nothing changed for the history.
  rig.set_text("A");
  // set_text() leaves the image alone, so its secret error has to be replaced as well, or the
  // clipboard would still count as secret.
  rig.clip->image = make_error("The clipboard is empty", ErrorCode::ClipboardEmpty);
  rig.loop.run_cycle();
  // Unlike an emptied clipboard, a secret one keeps the last key: A at poll 4 is compared with A
  // from poll 1 and matches.
  EXPECT_EQ(rig.changed(), 1);
  // Another secret later is logged again, and new content after it is a change.
  secret(rig);
  rig.loop.run_cycle();
  EXPECT_EQ(log.count("info [CLIPBOARD_POLLER] Poll #5 - Clipboard content marked secret by its owner, skipped"), 1);
  rig.set_text("B");
  rig.clip->image = make_error("The clipboard is empty", ErrorCode::ClipboardEmpty);
  rig.loop.run_cycle();
  EXPECT_EQ(rig.changed(), 2);
  EXPECT_EQ(rig.events.count("permission-error"), 0);
}

// A PNG cut short (its writer died): no content, no event, and one line while it stays; empty and
// text-only clipboards say nothing.
TEST(ClipboardPoller, AnImageThatCannotBeReadIsSkippedWithOneLine) {
  LogCapture log(log_poller());
  PollerRig rig;
  const std::string broken = "The clipboard image could not be decoded: Not enough image data";
  const std::string line =
      "warning [CLIPBOARD_POLLER] Poll #1 - Skipping a clipboard image that cannot be read: " + broken;
  rig.clip->image = make_error(broken);
  rig.loop.run_cycle();
  rig.loop.run_cycle();
  // The whole log is compared, so any extra line from the second cycle would fail here.
  EXPECT_EQ(log.text(), line + "\n");
  EXPECT_EQ(rig.changed(), 0);
  // Beside a text, the text is the change; the broken image is not said again.
  rig.set_text("A");
  rig.loop.run_cycle();
  EXPECT_EQ(rig.changed(), 1);
  EXPECT_EQ(log.count(line), 1);
  // Gone and back: said again.
  rig.empty();
  rig.loop.run_cycle();
  // A missing format means that there is no image to read, so this fifth poll is as silent as the
  // empty fourth one. The broken image is then new again at poll 6.
  rig.clip->image = make_error("The clipboard content is not available in the requested format", ErrorCode::NoFormat);
  rig.loop.run_cycle();
  rig.clip->image = make_error(broken);
  rig.loop.run_cycle();
  EXPECT_EQ(log.count("warning [CLIPBOARD_POLLER] Poll #6 - Skipping a clipboard image that cannot be read: " + broken),
            1);
  EXPECT_EQ(log.count_containing("Skipping a clipboard image"), 2);
}

TEST(ClipboardPoller, PermissionPhrasesAreMatchedByteForByte) {
  struct Row {
    std::string error;
    bool reported;
  };
  // A phrase counts anywhere inside a longer message, as in "X server access denied". Case is not
  // folded, so "Access denied" and "NOT ALLOWED" are not reported.
  const std::vector<Row> rows = {
      {"read failed: permission denied by owner", true},
      {"removable volume", true},
      {"the app is sandboxed", true},
      {"X server access denied", true},
      {"that is not allowed here", true},
      {"Permission denied", false},
      {"NOT ALLOWED", false},
      {"Access denied", false},
      {"The clipboard is empty", false},
      {"The clipboard content is not available in the requested format", false},
  };
  for (const auto& r : rows) {
    RecordingEvents events;
    // Starts false for each row, so that a row that was reported cannot affect the next one.
    bool flag = false;
    LogCapture log(log_poller());
    report_permission_error(events, r.error, flag);
    EXPECT_EQ(events.count("permission-error"), r.reported ? 1 : 0) << r.error;
    EXPECT_EQ(flag, r.reported) << r.error;
    EXPECT_EQ(log.count("error [CLIPBOARD_POLLER] Permission error: " + r.error), r.reported ? 1 : 0) << r.error;
  }
}

TEST(ClipboardPoller, PermissionErrorOncePerRunOfFailures) {
  LogCapture log(log_poller());
  PollerRig rig;
  rig.clip->text = make_error("permission denied");
  rig.clip->image = make_error("permission denied");
  for (int i = 0; i < 3; ++i) rig.loop.run_cycle();
  // Three cycles with two failing reads each make six failures, yet one event.
  EXPECT_EQ(rig.events.count("permission-error"), 1);
  EXPECT_EQ(log.count("error [CLIPBOARD_POLLER] Permission error: permission denied"), 1);

  // A successful read in between starts a new run.
  rig.set_text("A");
  // This message holds none of the permission phrases, so the image's failure does not set the
  // flag again after the text has cleared it.
  rig.clip->image = make_error("The clipboard content is not available in the requested format");
  rig.loop.run_cycle();
  EXPECT_FALSE(rig.loop.permission_error_reported());
  EXPECT_EQ(rig.events.count("permission-error"), 1);
  rig.clip->text = make_error("permission denied");
  rig.loop.run_cycle();
  EXPECT_EQ(rig.events.count("permission-error"), 2);
}

TEST(ClipboardPoller, TextSuccessClearsTheFlagBeforeEachImageFailure) {
  PollerRig rig;
  rig.set_text("A");
  rig.clip->image = make_error("access denied");
  for (int i = 0; i < 3; ++i) rig.loop.run_cycle();
  // Pins the order within a cycle: the text is read first and clears the flag, then the image
  // fails and reports again. Three cycles therefore give three events, although the text changed
  // only once.
  EXPECT_EQ(rig.events.count("permission-error"), 3);
  EXPECT_EQ(rig.changed(), 1);
}

TEST(ClipboardPoller, NoClipboardServiceIsASilentMiss) {
  RecordingEvents events;
  FakeClock clock;
  ClipboardPollingLoop loop(
      events, new_poller_state(), [] { return std::shared_ptr<ClipboardReader>(); }, clock);
  // The factory answers null here, which must count neither as a change nor as a permission error.
  loop.run_cycle();
  EXPECT_TRUE(events.events().empty());
}

TEST(PollerState, IntervalIsClampedAndStored) {
  // The rows stand on both sides of each limit: 499 becomes 500 and 501 stays, 50000 stays and
  // 50001 becomes 50000. A value out of range is adjusted and still answers success.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> rows = {{0, 500},       {100, 500},     {499, 500},
                                                                     {500, 500},     {501, 501},     {2000, 2000},
                                                                     {50000, 50000}, {50001, 50000}, {60000, 50000}};
  for (auto [given, stored] : rows) {
    auto state = new_poller_state();
    EXPECT_TRUE(set_polling_interval(*state, given).ok()) << given;
    EXPECT_EQ(polling_interval_ms(*state), stored) << given;
  }
  EXPECT_EQ(polling_interval_ms(*new_poller_state()), DEFAULT_POLLING_INTERVAL_MS);
}

TEST(PollerState, FailedLockAnswersErrorsAndFallsBack) {
  LogCapture log(log_poller());
  auto state = new_poller_state();
  ASSERT_TRUE(set_polling_interval(*state, 3000).ok());
  // From here on both directions fail, in different ways: the setter returns the error to its
  // caller, while the getter has no way to fail and so logs it and answers the fallback.
  state->mark_failed();
  auto r = set_polling_interval(*state, 700);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to update polling interval: poisoned lock: another task failed inside");
  EXPECT_EQ(polling_interval_ms(*state), FALLBACK_POLLING_INTERVAL_MS);
  EXPECT_EQ(log.count("error [CLIPBOARD_POLLER] Failed to update interval: poisoned lock: another task failed inside"),
            1);
  EXPECT_EQ(
      log.count("error [CLIPBOARD_POLLER] Failed to read polling interval: poisoned lock: another task failed inside"),
      1);
}

TEST(PollerState, CommandUsesTheManagedState) {
  FakeApp app;
  // Without a managed PollerState the command answers an error. Once the state is managed, the
  // command clamps as the plain setter does: 100 is stored as 500.
  EXPECT_FALSE(set_polling_interval_command(app, 1000).ok());
  auto state = new_poller_state();
  app.manage<PollerState>(state);
  EXPECT_TRUE(set_polling_interval_command(app, 100).ok());
  EXPECT_EQ(polling_interval_ms(*state), 500u);
}

TEST(ClipboardPoller, ARunningSleepKeepsItsLength) {
  PollerRig rig;
  ASSERT_TRUE(set_polling_interval(*rig.state, 50000).ok());
  // The interval is shortened in the middle of the first sleep. That sleep still lasts 50000
  // because its length was read before it began; the new 500 applies from the next one.
  rig.clock.on_sleep = [&](std::chrono::milliseconds) { (void)set_polling_interval(*rig.state, 500); };
  rig.loop.sleep_interval();
  rig.clock.on_sleep = nullptr;
  rig.loop.sleep_interval();
  EXPECT_EQ(rig.clock.sleeps(), (std::vector<std::int64_t>{50000, 500}));
}

// A clipboard that answers the poller's owner waits as the test says, moving the fake clock to
// each deadline it was given.
struct OwnerWaitingClipboard : FakeClipboard {
  explicit OwnerWaitingClipboard(FakeClock& c) : clock(c) {}
  OwnerWait wait_for_new_owner(std::chrono::steady_clock::time_point deadline) override {
    deadlines.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start).count());
    const OwnerWait answer = answers.empty() ? OwnerWait::TimedOut : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    // Only a timeout moves the clock. The remainder is rounded up to whole milliseconds, since
    // rounding down could leave the clock just short of the deadline and cause one more wait.
    if (answer == OwnerWait::TimedOut)
      clock.advance(std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.steady_now()));
    return answer;
  }
  FakeClock& clock;
  // Reads the clock member, so it must stay declared below it.
  std::chrono::steady_clock::time_point start = clock.steady_now();
  std::vector<OwnerWait> answers;       // then TimedOut
  std::vector<std::int64_t> deadlines;  // of each wait, in ms from the start
};

TEST(ClipboardPoller, OwnerWatchingWaitEndsWithANewOwnerOrTheInterval) {
  using W = ClipboardReader::OwnerWait;
  struct Case {
    const char* what;
    std::int64_t interval_ms;
    std::vector<W> answers;
    std::vector<std::int64_t> deadlines;
  };
  // Each wait runs to the next multiple of 200 ms or to the end of the interval, whichever comes
  // first. An interval of 500 gives 200, 400 and then 500 rather than 600; 120 gives a single
  // wait.
  const Case cases[] = {
      {"a new owner ends the wait", 5000, {W::Changed}, {200}},
      {"a new owner later on", 5000, {W::TimedOut, W::TimedOut, W::Changed}, {200, 400, 600}},
      {"the interval in slices, the last one short", 500, {}, {200, 400, 500}},
      {"an interval shorter than a slice", 120, {}, {120}},
      {"a reader that cannot tell: one plain sleep", 20, {W::Unsupported}, {20}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto clip = std::make_shared<OwnerWaitingClipboard>(clock);
    clip->answers = c.answers;
    WorkerThreads threads;
    auto wait = owner_watching_wait([clip]() -> std::shared_ptr<ClipboardReader> { return clip; }, threads, clock);
    const auto began = std::chrono::steady_clock::now();
    wait(std::chrono::milliseconds(c.interval_ms));
    EXPECT_EQ(clip->deadlines, c.deadlines) << c.what;
    if (!c.answers.empty() && c.answers.back() == W::Unsupported) {  // slept on the real clock
      // Only a lower bound is checked, because a real sleep may run longer than asked.
      EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(c.interval_ms)) << c.what;
    }
  }
}

TEST(ClipboardPoller, OwnerWatchingWaitWithoutAReaderOrAtShutdown) {
  FakeClock clock;
  WorkerThreads threads;
  // No clipboard service: a plain sleep of the interval.
  const auto began = std::chrono::steady_clock::now();
  owner_watching_wait([] { return std::shared_ptr<ClipboardReader>(); }, threads, clock)(std::chrono::milliseconds(20));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(20));
  // Stopping: no wait at all, however long the interval.
  auto clip = std::make_shared<OwnerWaitingClipboard>(clock);
  threads.stop_and_join();
  owner_watching_wait([clip]() -> std::shared_ptr<ClipboardReader> { return clip; }, threads,
                      clock)(std::chrono::hours(1));
  // An empty list shows that the reader was not asked even once after the stop.
  EXPECT_TRUE(clip->deadlines.empty());
}

// The loop waits out the interval it reads from the state, through the wait it was given.
TEST(ClipboardPoller, SleepsThroughTheGivenWait) {
  RecordingEvents events;
  auto state = new_poller_state();
  ASSERT_TRUE(set_polling_interval(*state, 1500).ok());
  std::vector<std::int64_t> waits;
  // The lambda stands in for the sleep and only notes the length it is given, so the test takes no
  // real time. No cycle is run, and the null reader plays no part.
  ClipboardPollingLoop loop(
      events, state, [] { return std::shared_ptr<ClipboardReader>(); },
      IntervalWait([&](std::chrono::milliseconds d) { waits.push_back(d.count()); }));
  loop.sleep_interval();
  EXPECT_EQ(waits, std::vector<std::int64_t>{1500});
}

}  // namespace
}  // namespace quillory
