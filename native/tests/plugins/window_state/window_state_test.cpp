// The window-state service: `.window-state.json` written and read back with every kind of state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "plugins/window_state/window_state.hpp"
#include "support/fake_app.hpp"
#include "support/fake_registry.hpp"
#include "support/temp_dir.hpp"

namespace quillory {
namespace {

using namespace test_support;
namespace flags = window_state_flags;

// Each test gets its own directory and fake app. SetUp points the app's data_dir at that
// directory, so the stores, the plugin and file() all meet at one path. What a store reports is
// kept in `errors` as "context: message", so tests can compare the whole text, and an empty list
// means nothing was reported.
class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override { app.data_dir = dir.path(); }
  std::filesystem::path file() const { return dir.path() / ".window-state.json"; }
  // Every call gives an independent store on the same file, so a second store that calls load()
  // plays the part of the next program start. The callback captures `this`, so a store must not
  // outlive the fixture.
  WindowStateStore make_store() {
    return WindowStateStore(file(), {"main"},
                            [this](const std::string& c, const std::string& d) { errors.push_back(c + ": " + d); });
  }

  TempDir dir;
  FakeApp app;
  std::vector<std::string> errors;
};

TEST_F(WindowStateTest, SavesEveryFieldAndRestoresThemIntoAFreshWindow) {
  app.main->geo = {123, 87, 500, 400};
  app.main->visible = true;
  app.main->decorated = false;
  auto store = make_store();
  ASSERT_TRUE(store.save_window_state(app, flags::kAll));

  Json saved = Json::parse(dir.read(".window-state.json"));
  // Json equality covers the whole object, so an additional or a missing key fails as well. This
  // window was never maximized, so prev_x and prev_y equal x and y.
  EXPECT_EQ(saved, (Json{{"main",
                          {{"width", 500},
                           {"height", 400},
                           {"x", 123},
                           {"y", 87},
                           {"prev_x", 123},
                           {"prev_y", 87},
                           {"maximized", false},
                           {"visible", true},
                           {"decorated", false},
                           {"fullscreen", false}}}}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports; what remains must be read and write
  // for the owner and nothing for anybody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto later = make_store();
  // The file is all that `later` shares with `store`, so whatever is restored below has passed
  // through the disk.
  later.load();
  FakeWindow fresh("main");
  // The opposite of the saved value, so the check below fails if restoring leaves the decoration
  // alone.
  fresh.decorated = true;
  ASSERT_TRUE(later.restore_state(fresh, flags::kAll));
  EXPECT_EQ(fresh.geo.x, 123);
  EXPECT_EQ(fresh.geo.y, 87);
  EXPECT_EQ(fresh.geo.width, 500u);
  EXPECT_EQ(fresh.geo.height, 400u);
  EXPECT_TRUE(fresh.visible);
  EXPECT_FALSE(fresh.decorated);
  EXPECT_TRUE(errors.empty());
}

TEST_F(WindowStateTest, AMaximizedWindowKeepsItsEarlierSizeAndPosition) {
  auto store = make_store();
  app.main->geo = {40, 50, 600, 450};
  // This call records 600 x 450 at 40, 50. The later one arrives with `maximized` already set, so
  // the screen-filling 1280 x 800 at 0, 0 must not replace those numbers.
  store.track(*app.main);  // while normal
  app.main->maximized = true;
  app.main->geo = {0, 0, 1280, 800};
  store.track(*app.main);  // ignored: maximized
  // Saving looks at the window while it is still maximized, so the earlier geometry has to survive
  // this step too, not just the second track().
  ASSERT_TRUE(store.save_window_state(app, flags::kAll));
  auto s = store.cached("main");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, 600u);
  EXPECT_EQ(s->height, 450u);
  EXPECT_EQ(s->prev_x, 40);
  EXPECT_EQ(s->prev_y, 50);
  EXPECT_TRUE(s->maximized);

  auto later = make_store();
  later.load();
  FakeWindow fresh("main");
  ASSERT_TRUE(later.restore_state(fresh, flags::kAll));
  // For a maximized state the position comes from prev_x and prev_y, so the window has its normal
  // place to go back to when it is unmaximized.
  EXPECT_EQ(fresh.geo.x, 40);
  EXPECT_EQ(fresh.geo.width, 600u);
  EXPECT_TRUE(fresh.maximized);
  EXPECT_FALSE(fresh.visible) << "saved as hidden: restoring does not show it";
}

TEST_F(WindowStateTest, AStateSavedOnALargerScreenIsFittedIntoTheScreenThereIsNow) {
  // Saved near the bottom right of 1600 x 1000, once normal and once maximized (where the earlier
  // position is the one restored), then started on 1280 x 720.
  for (bool maximized : {false, true}) {
    SCOPED_TRACE(maximized ? "maximized" : "normal");
    // The maximized round stores 0, 0 as x and y and keeps 1000, 520 in prev_x and prev_y.
    // Restoring from the wrong pair would leave the window at 0, 0 and fail the checks below.
    dir.write(".window-state.json",
              R"({"main":{"width":800,"height":600,"x":)" + std::string(maximized ? "0" : "1000") + R"(,"y":)" +
                  std::string(maximized ? "0" : "520") + R"(,"prev_x":1000,"prev_y":520,"maximized":)" +
                  (maximized ? "true" : "false") + R"(,"visible":false,"decorated":false,"fullscreen":false}})");
    auto store = make_store();
    store.load();
    FakeWindow w("main");
    w.work_areas = {{0, 0, 1280, 720}};
    ASSERT_TRUE(store.restore_state(w, flags::kAll));
    // The right edge would be 1000 + 800 = 1800, past 1280, so x moves back to 1280 - 800 = 480.
    // Likewise 520 + 600 = 1120 is past 720, so y becomes 720 - 600 = 120. The size fits the
    // screen and stays.
    EXPECT_EQ(w.geo.x, 480);
    EXPECT_EQ(w.geo.y, 120);
    EXPECT_EQ(w.geo.width, 800u);
    EXPECT_EQ(w.geo.height, 600u);
  }
}

TEST_F(WindowStateTest, FlagsLimitWhatIsRestored) {
  dir.write(".window-state.json", R"({"main":{"width":500,"height":400,"x":5,"y":6,"prev_x":5,"prev_y":6,
      "maximized":true,"visible":true,"decorated":true,"fullscreen":true}})");
  auto store = make_store();
  store.load();
  FakeWindow w("main");
  // Position alone is asked for. Each other saved value differs from what the fake starts with,
  // such as width 500 against 800 and true against false, so a field restored without its flag
  // would show.
  ASSERT_TRUE(store.restore_state(w, flags::kPosition));
  EXPECT_EQ(w.geo.x, 5);
  EXPECT_EQ(w.geo.width, 800u) << "size untouched";
  EXPECT_FALSE(w.maximized);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorated);
  EXPECT_FALSE(w.fullscreen);
}

// Opening a FIFO for reading waits for a writer, and /dev/zero never reaches an end, so a store
// that simply opened and read the path would not come back from load(). The kind of file has to be
// found out first.
TEST_F(WindowStateTest, AFifoOrALinkIsSetAsideUnreadInsteadOfHangingTheStart) {
  for (const char* kind : {"it is a FIFO", "it is a symbolic link"}) {
    SCOPED_TRACE(kind);
    // Both rounds share one fixture; without this the second round would count two errors.
    errors.clear();
    const auto file = dir.path() / ".window-state.json";
    if (std::string(kind) == "it is a FIFO")
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    else
      std::filesystem::create_symlink("/dev/zero", file);
    auto store = make_store();
    store.load();
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // test. The end of the message is the new name, which the test does not fix.
    EXPECT_EQ(errors[0].rfind(
                  std::string("[WINDOW_STATE] Failed to read .window-state.json: ") + kind + "; moved aside as ", 0),
              0u)
        << errors[0];
    // symlink_status does not follow links, so this asks whether the name itself is gone, not
    // whether the link's target exists.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
    // Empties the directory, set-aside file included, so the next round can create its own entry
    // under the same name.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(e.path());
  }
}

TEST_F(WindowStateTest, AnUnreadableFileIsMovedAsideAndReported) {
  dir.write(".window-state.json", "{not json");
  auto store = make_store();
  store.load();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("[WINDOW_STATE] Failed to read .window-state.json: not valid JSON; moved aside as "
                            ".window-state.json.corrupt-",
                            0),
            0u)
      << errors[0];
  // The bad file must be kept under the new name with its bytes unchanged, and there must be
  // exactly one such copy.
  int aside = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind(".window-state.json.corrupt-", 0) == 0) {
      ++aside;
      std::ifstream in(e.path());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
    }
  EXPECT_EQ(aside, 1);
  // With the bad file out of the way the name is free again, and saving goes on as usual.
  ASSERT_TRUE(store.save_window_state(app, flags::kAll));
  EXPECT_TRUE(Json::parse(dir.read(".window-state.json")).contains("main"));
}

TEST_F(WindowStateTest, EntriesThatDoNotFitAreSkippedAndOthersKept) {
  dir.write(".window-state.json", R"({"main":{"width":"wide"},"other":{"width":1,"height":2,"x":3,"y":4,
      "maximized":false,"visible":false,"decorated":true,"fullscreen":false}})");
  auto store = make_store();
  store.load();
  // One field of the wrong type drops the whole entry, not just that field. It is not reported
  // either: `errors` stays empty to the end.
  EXPECT_FALSE(store.cached("main"));
  auto other = store.cached("other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->prev_x, 3) << "a missing pre-maximize position is the position";
  // The saved file joins two sources: "main" comes from the app's open window, "other" from what
  // load() kept.
  ASSERT_TRUE(store.save_window_state(app, flags::kAll));
  Json saved = Json::parse(dir.read(".window-state.json"));
  EXPECT_TRUE(saved.contains("other")) << "windows not open now keep their saved state";
  EXPECT_TRUE(saved.contains("main"));
  EXPECT_TRUE(errors.empty());
}

TEST_F(WindowStateTest, PluginRestoresAtStartAndAnswersItsCommands) {
  dir.write(".window-state.json", R"({"main":{"width":640,"height":480,"x":70,"y":80,"prev_x":70,"prev_y":80,
      "maximized":false,"visible":true,"decorated":false,"fullscreen":false}})");
  WindowStatePlugin plugin;
  FakeRegistry registry;
  plugin.register_commands(registry);
  // Starting the plugin is enough to read the file and apply it to the main window; the test makes
  // no separate load or restore call.
  ASSERT_TRUE(plugin.initialize(app));
  EXPECT_EQ(app.main->geo.x, 70);
  EXPECT_TRUE(app.main->visible);
  ASSERT_TRUE(app.state<WindowStateService>());

  EXPECT_EQ(registry.call("plugin:window-state|filename").value, ".window-state.json");
  app.main->geo = {1, 2, 700, 500};
  EXPECT_FALSE(registry.call("plugin:window-state|save_window_state", {{"flags", 63}}).is_error());
  EXPECT_EQ(Json::parse(dir.read(".window-state.json"))["main"]["x"], 1);
  // Without `flags` the command answers with an error text that names both the argument and the
  // command, instead of falling back to a default.
  EXPECT_EQ(
      registry.call("plugin:window-state|save_window_state").error,
      "invalid args `flags` for command `save_window_state`: command save_window_state missing required key flags");
  EXPECT_EQ(registry.call("plugin:window-state|restore_state", {{"label", "nope"}, {"flags", 63}}).error,
            "window not found");
  EXPECT_FALSE(registry.call("plugin:window-state|restore_state", {{"label", "main"}, {"flags", 63}}).is_error());
}

}  // namespace
}  // namespace quillory
