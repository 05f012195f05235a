// The command dispatcher: names, argument extraction with its rejection texts, and the bodies
// that live here.
#include <gtest/gtest.h>

#include <type_traits>

#include "lib/commands/dispatcher.hpp"
#include "lib/host_state.hpp"
#include "lib/tray.hpp"
#include "logging/logging.hpp"
#include "support/fake_app.hpp"
#include "support/fake_window_state.hpp"
#include "support/log_capture.hpp"
#include "support/page_stand_in.hpp"

namespace quillory {
namespace {

using namespace test_support;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // host_state() is shared by all tests in the process, so it is reset before and after each
    // one; otherwise a stored setting or a failed lock would carry over.
    host_state().reset();
    app.manage<WindowStateService>(std::make_shared<FakeWindowState>());
  }
  void TearDown() override { host_state().reset(); }

  // Dispatches one call; answers whether the name was known. Replies land in `replies`.
  bool call(const std::string& command, Json args = Json::object(), bool bytes_body = false) {
    Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.has_body = bytes_body;
    // Three bytes are enough to recognise the body by its size in what the save service records.
    if (bytes_body) inv.body = {1, 2, 3};
    inv.window_label = "main";
    inv.respond = [this](Reply r) { replies.push_back(std::move(r)); };
    bool known = invoke_handler(app, inv, services);
    // Work posted to the app is run before returning, so a reply that comes that way is already in
    // the list.
    app.drain();
    return known;
  }

  FakeApp app;
  std::vector<std::string> ran;
  CommandServices services{[this](AppHandle&) -> VoidResult {
                             ran.push_back("hide_and_paste");
                             return {};
                           },
                           [this](AppHandle&, std::uint64_t ms) -> VoidResult {
                             ran.push_back("set_polling_interval " + std::to_string(ms));
                             return {};
                           },
                           [this](AppHandle&, std::string name, Bytes bytes, std::function<void(Result<bool>)> done) {
                             ran.push_back("save_png_image_file " + name + " " + std::to_string(bytes.size()));
                             done(true);
                           },
                           [this] {
                             ran.push_back("take_pending_deep_links");
                             return std::vector<std::string>{"quillory://auth/callback?code=1", "quillory://auth/otp"};
                           },
                           // hide_app's worker runs inline here, so nothing outlives the fixture.
                           [](std::function<void()> body) -> VoidResult {
                             body();
                             return {};
                           }};
  // Replies pile up over several calls, so a test that makes more than one clears the list before
  // counting.
  std::vector<Reply> replies;
};

// Every row names a known command whose arguments cannot be used, and expects the full text of the
// reply. A wrong kind of value is an "invalid type", such as 1500.5 for u64 or a string for a
// boolean. A whole number outside the range is an "invalid value", such as -1 for u64 or 256 for
// u8. A null counts as a wrong type, not as a missing key.
TEST_F(DispatcherTest, RejectionTexts) {
  struct Case {
    const char* command;
    const char* args;
    // When true, the call also carries a bytes payload. set_stay_on_top is then refused even
    // though its args hold a good value, while save_png_image_file still reads the name from args.
    bool bytes;
    std::string error;
  };
  const Case cases[] = {
      {"set_stay_on_top", "{}", false,
       "invalid args `enabled` for command `set_stay_on_top`: command set_stay_on_top missing required key enabled"},
      {"set_stay_on_top", R"({"enabled":"yes"})", false,
       "invalid args `enabled` for command `set_stay_on_top`: invalid type: string \"yes\", expected a boolean"},
      {"set_stay_on_top", R"({"enabled":null})", false,
       "invalid args `enabled` for command `set_stay_on_top`: invalid type: null, expected a boolean"},
      {"set_stay_on_top", R"({"enabled":true})", true,
       "invalid args `enabled` for command `set_stay_on_top`: command set_stay_on_top expected a value for key enabled "
       "but the IPC call used a bytes payload"},
      {"set_dock_icon_visibility", R"({"hidden":1})", false,
       "invalid args `hidden` for command `set_dock_icon_visibility`: invalid type: integer `1`, expected a boolean"},
      {"update_tray_language", R"({"language":null})", false,
       "invalid args `language` for command `update_tray_language`: invalid type: null, expected a string"},
      {"update_tray_language", R"({"language":["pt"]})", false,
       "invalid args `language` for command `update_tray_language`: invalid type: sequence, expected a string"},
      {"update_tray_language", R"({"lang":"pt"})", false,
       "invalid args `language` for command `update_tray_language`: command update_tray_language missing required key "
       "language"},
      {"set_polling_interval", R"({"intervalMs":1500.5})", false,
       "invalid args `intervalMs` for command `set_polling_interval`: invalid type: floating point `1500.5`, expected "
       "u64"},
      {"set_polling_interval", R"({"intervalMs":-1})", false,
       "invalid args `intervalMs` for command `set_polling_interval`: invalid value: integer `-1`, expected u64"},
      {"set_polling_interval", R"({"intervalMs":"1000"})", false,
       "invalid args `intervalMs` for command `set_polling_interval`: invalid type: string \"1000\", expected u64"},
      {"save_png_image_file", R"({"pngBytes":[1]})", false,
       "invalid args `defaultFilename` for command `save_png_image_file`: command save_png_image_file missing required "
       "key "
       "defaultFilename"},
      {"save_png_image_file", R"({"defaultFilename":"a.png"})", false,
       "invalid args `pngBytes` for command `save_png_image_file`: command save_png_image_file missing required key "
       "pngBytes"},
      {"save_png_image_file", R"({"defaultFilename":"a.png","pngBytes":[1,256]})", false,
       "invalid args `pngBytes` for command `save_png_image_file`: invalid value: integer `256`, expected u8"},
      {"save_png_image_file", R"({"defaultFilename":"a.png","pngBytes":[-1]})", false,
       "invalid args `pngBytes` for command `save_png_image_file`: invalid value: integer `-1`, expected u8"},
      {"save_png_image_file", R"({"defaultFilename":"a.png","pngBytes":[1.5]})", false,
       "invalid args `pngBytes` for command `save_png_image_file`: invalid type: floating point `1.5`, expected u8"},
      {"save_png_image_file", R"({"defaultFilename":"a.png","pngBytes":"iVBOR"})", false,
       "invalid args `pngBytes` for command `save_png_image_file`: invalid type: string \"iVBOR\", expected a "
       "sequence"},
      {"save_png_image_file", R"({"defaultFilename":7,"pngBytes":[1]})", false,
       "invalid args `defaultFilename` for command `save_png_image_file`: invalid type: integer `7`, expected a "
       "string"},
      // The PNG as the request's bytes: the name still comes from the argument header.
      {"save_png_image_file", "{}", true,
       "invalid args `defaultFilename` for command `save_png_image_file`: command save_png_image_file missing required "
       "key "
       "defaultFilename"},
      {"save_png_image_file", R"({"defaultFilename":null})", true,
       "invalid args `defaultFilename` for command `save_png_image_file`: invalid type: null, expected a string"},
      {"open_auth_session", R"({"callbackScheme":"quillory"})", false,
       "invalid args `url` for command `open_auth_session`: command open_auth_session missing required key url"},
      {"open_auth_session", R"({"url":"https://accounts.example/"})", false,
       "invalid args `callbackScheme` for command `open_auth_session`: command open_auth_session missing required key "
       "callbackScheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Both lists are emptied for each row, so that the checks below see this call alone.
    replies.clear();
    ran.clear();
    // A rejected call still counts as known: the handler returns true and the rejection travels in
    // the reply.
    ASSERT_TRUE(call(c.command, Json::parse(c.args), c.bytes));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].is_error());
    EXPECT_EQ(replies[0].error, c.error);
    EXPECT_TRUE(ran.empty()) << "no body runs for a rejected call";
  }
  // The fallback given to load_or is the opposite of the expected value, here and in the tests
  // below, so the check cannot pass on the fallback alone.
  EXPECT_FALSE(host_state().stay_on_top.load_or(true)) << "the rejected set_stay_on_top calls changed nothing";
}

// The name comes from args and the image from the payload, so no pngBytes key is needed. The 3 in
// the recorded line is the size of the body that call() sends.
TEST_F(DispatcherTest, SavePngTakesItsBytesFromTheRequestBody) {
  ASSERT_TRUE(call("save_png_image_file", {{"defaultFilename", "shot.png"}}, true));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].is_error()) << replies[0].error;
  EXPECT_EQ(ran, std::vector<std::string>{"save_png_image_file shot.png 3"});
}

TEST_F(DispatcherTest, NamesAreMatchedExactly) {
  // The names differ from show_app by letter case, a trailing space, camel case or a prefix, and
  // the last one is empty. None of them is adjusted to fit.
  for (const char* name : {"Show_App", "SHOW_APP", "show_app ", "showApp", "plugin:show_app", ""}) {
    EXPECT_FALSE(call(name)) << name;
  }
  EXPECT_TRUE(replies.empty()) << "an unknown name is left for the caller to answer";
  EXPECT_FALSE(app.main->visible);
}

TEST_F(DispatcherTest, EveryCommandAnswersOnce) {
  // An empty pair of braces makes a null Json here, which the loop turns into an empty object
  // before the call.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"show_app", {}},
      {"hide_app", {}},
      {"hide_and_paste", {}},
      {"set_stay_on_top", {{"enabled", true}}},
      {"set_dock_icon_visibility", {{"hidden", true}}},
      {"update_tray_language", {{"language", "es"}}},
      {"set_polling_interval", {{"intervalMs", 1500}}},
      {"save_png_image_file", {{"defaultFilename", "clip.png"}, {"pngBytes", {137, 80, 78, 71}}}},
      {"check_accessibility_permissions", {}},
      {"request_accessibility_permissions", {}},
      {"handle_tray_toggle_window", {}},
      {"tray_clear_history", {}},
      {"tray_quit_app", {}},
      {"take_pending_deep_links", {}},
      {"open_auth_session", {{"url", "https://accounts.example/"}, {"callbackScheme", "quillory"}}},
      {"native_sign_in_with_apple", {}},
      {"exit_app", {}},
  };
  // The count is fixed so that a row dropped from the table is noticed.
  ASSERT_EQ(calls.size(), 17u);
  // This is set up before the loop because two of the calls, tray_quit_app and exit_app, have to
  // end in an exit code.
  answer_quit_requests(app);
  for (const auto& [name, args] : calls) {
    replies.clear();
    ASSERT_TRUE(call(name, args.is_null() ? Json::object() : args)) << name;
    // Exactly one reply is required: none would leave the caller waiting, and two would answer the
    // same call twice.
    EXPECT_EQ(replies.size(), 1u) << name;
  }
  // Only these four commands reach the services passed in. The lines follow the order of the
  // table, and the 4 is the number of elements in its pngBytes array.
  EXPECT_EQ(ran, (std::vector<std::string>{"hide_and_paste", "set_polling_interval 1500",
                                           "save_png_image_file clip.png 4", "take_pending_deep_links"}));
  EXPECT_EQ(app.exit_codes(), (std::vector<int>{0, 0})) << "tray_quit_app and exit_app";
}

TEST_F(DispatcherTest, AnswersOfTheBodies) {
  struct Case {
    const char* command;
    Json args;
    Reply expect;
  };
  const Case cases[] = {
      {"save_png_image_file", {{"defaultFilename", "a.png"}, {"pngBytes", Json::array()}}, Reply::json(true)},
      {"take_pending_deep_links", Json::object(),
       Reply::json(Json{"quillory://auth/callback?code=1", "quillory://auth/otp"})},
      {"open_auth_session",
       {{"url", "https://accounts.example/"}, {"callbackScheme", "quillory"}},
       Reply::fail("ASWebAuthenticationSession is only available on macOS")},
      {"native_sign_in_with_apple", Json::object(), Reply::fail("Native Apple Sign In is only available on macOS")},
      {"check_accessibility_permissions", Json::object(), Reply::null()},
      {"request_accessibility_permissions", Json::object(), Reply::null()},
  };
  for (const Case& c : cases) {
    replies.clear();
    ASSERT_TRUE(call(c.command, c.args));
    ASSERT_EQ(replies.size(), 1u) << c.command;
    // A reply is compared by kind, value and error, so a success with the wrong value and an error
    // with the wrong text both fail.
    EXPECT_EQ(replies[0].kind, c.expect.kind) << c.command;
    EXPECT_EQ(replies[0].value, c.expect.value) << c.command;
    EXPECT_EQ(replies[0].error, c.expect.error) << c.command;
  }
}

// Every service is a constructor argument: a table that leaves one out does not compile (only the
// worker starter has a default).
static_assert(!std::is_default_constructible_v<CommandServices>);
// Three of the four required services are given here, with take_pending_deep_links left out, and
// that must not compile as a constructor call.
static_assert(!std::is_constructible_v<CommandServices, CommandServices::HideAndPaste,
                                       CommandServices::SetPollingInterval, CommandServices::SavePngImageFile>);
// The same list with the fourth service added must work, which shows that the check above fails
// for the missing service and not for some other reason.
static_assert(
    std::is_constructible_v<CommandServices, CommandServices::HideAndPaste, CommandServices::SetPollingInterval,
                            CommandServices::SavePngImageFile, CommandServices::TakePendingDeepLinks>);

TEST_F(DispatcherTest, SetStayOnTopStoresAndAppliesAtOnce) {
  // The capture is created before the call so that it sees the lines the call writes.
  LogCapture log(log_lib());
  ASSERT_TRUE(call("set_stay_on_top", {{"enabled", true}}));
  EXPECT_EQ(replies.at(0).kind, Reply::Kind::Json);
  EXPECT_TRUE(host_state().stay_on_top.load_or(false));
  EXPECT_TRUE(app.main->always_on_top);
  // The whole list is compared, so the order counts: the value is stored first and only then
  // applied to the window.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[SETTINGS] set_stay_on_top called with enabled=true",
                                                   "[SETTINGS] stay_on_top setting updated to true",
                                                   "[SETTINGS] Immediately applied always_on_top=true"}));
}

TEST_F(DispatcherTest, SetStayOnTopWithAFailedLockChangesNothing) {
  // This puts the lock in the state that an exception leaves behind when it is thrown while the
  // lock is held.
  host_state().stay_on_top.mark_failed();
  ASSERT_TRUE(call("set_stay_on_top", {{"enabled", true}}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, "Failed to update setting: poisoned lock: another task failed inside");
  // The command gives up at the failed lock, before it reaches the window, so the window and the
  // stored setting stay in step.
  EXPECT_FALSE(app.main->always_on_top);
  // Unlike the command, with() still hands over the stored value after the lock has failed, which
  // lets the test see that it is unchanged.
  EXPECT_FALSE(host_state().stay_on_top.with([](bool& v, bool) { return v; }));
}

// A window whose keep-above request throws, as a broken platform layer might.
class ThrowingWindow : public FakeWindow {
 public:
  VoidResult set_always_on_top(bool) override { throw std::runtime_error("window manager went away"); }
};

TEST_F(DispatcherTest, ABodyThatThrowsStillAnswersAndMarksTheLockItHeld) {
  // Commands find the window by its label, so replacing the entry is enough to make the next call
  // throw.
  app.windows["main"] = std::make_shared<ThrowingWindow>();
  ASSERT_TRUE(call("set_stay_on_top", {{"enabled", true}}));
  ASSERT_EQ(replies.size(), 1u);
  // The exception is turned into an error reply that names the command, so it neither reaches the
  // caller of invoke_handler nor leaves the call unanswered.
  EXPECT_EQ(replies[0].error, "Command set_stay_on_top failed: window manager went away");
  // The window is changed while the setting's lock is held, so the exception passes through the
  // lock and marks it as failed.
  EXPECT_TRUE(host_state().stay_on_top.failed());
  replies.clear();
  // The window would throw again, but the error is the one for the lock: the call is turned away
  // before it gets to the window. The failed mark therefore outlasts the call that caused it.
  ASSERT_TRUE(call("set_stay_on_top", {{"enabled", false}}));
  EXPECT_EQ(replies.at(0).error, "Failed to update setting: poisoned lock: another task failed inside");
}

TEST_F(DispatcherTest, DockIconVisibilityChangesNothingHere) {
  LogCapture log(log_lib());
  ASSERT_TRUE(call("set_dock_icon_visibility", {{"hidden", true}}));
  EXPECT_EQ(replies.at(0).kind, Reply::Kind::Json);
  // The command answers with a null value and no error, so a caller need not treat this platform
  // differently.
  EXPECT_TRUE(replies.at(0).value.is_null());
  // The setting itself stays false although the call asked for true; the log line is the only
  // trace.
  EXPECT_FALSE(host_state().hide_dock_icon.load_or(true));
  EXPECT_TRUE(log.has("[SETTINGS] set_dock_icon_visibility is only supported on macOS"));
}

TEST_F(DispatcherTest, CommandsWithoutArgumentsIgnoreExtraKeysAndBytes) {
  // No argument is extracted for show_app, so neither the unknown key nor the payload is looked
  // at. The same payload makes set_stay_on_top fail, because that command has a key to read.
  ASSERT_TRUE(call("show_app", {{"unexpected", 1}}, true));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].is_error());
  EXPECT_TRUE(app.main->visible);
}

}  // namespace
}  // namespace quillory
