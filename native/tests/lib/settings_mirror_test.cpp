// The settings mirror: the store file as the native side reads it at start-up, the language
// rule and the launch flags.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "lib/host_state.hpp"
#include "lib/settings_mirror.hpp"
#include "logging/logging.hpp"
#include "plugins/store/store_service.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quillory {
namespace {

using test_support::LogCapture;
using test_support::TempDir;

class SettingsMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override { host_state().reset(); }
  void TearDown() override { host_state().reset(); }
};

TEST_F(SettingsMirrorTest, LanguageIndexTakesOnlyTheExactLowerCaseCodes) {
  struct Case {
    const char* code;
    std::uint8_t index;
  };
  for (const Case& c : {Case{"es", 1}, Case{"pt", 2}, Case{"en", 0}, Case{"ES", 0}, Case{"Pt", 0}, Case{"pt-BR", 0},
                        Case{"es_ES", 0}, Case{"", 0}, Case{"fr", 0}, Case{"e", 0}, Case{"ptx", 0}})
    EXPECT_EQ(language_index(c.code), c.index) << "code \"" << c.code << "\"";
}

// The envelope as the page writes it: a JSON string holding {state, version}.
std::string envelope(const std::string& state) {
  return nlohmann::json(R"({"state":)" + state + R"(,"version":4})").dump();
}

TEST_F(SettingsMirrorTest, StoreFileCases) {
  const std::string full = R"({"stayOnTop":true,"hideDockIcon":true,"startHiddenOnBoot":true,"language":"es"})";
  struct Expect {
    bool stay_on_top, hide_dock_icon;
    std::uint8_t language;
    bool start_hidden;
  };
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    std::uint8_t language_before;
    Expect expect;
    std::vector<std::string> restored;  // log lines after "Loading settings from store file..."
  };
  const Expect defaults{false, false, 0, false};
  const std::vector<std::string> all_restored = {
      "[STARTUP] Restored stayOnTop=true", "[STARTUP] Restored hideDockIcon=true",
      "[STARTUP] Restored startHiddenOnBoot=true", "[STARTUP] Restored language=es"};
  const std::vector<Case> cases = {
      {"no file", std::nullopt, 0, defaults, {}},
      {"empty file", "", 0, defaults, {}},
      {"not JSON", "{settings", 0, defaults, {}},
      {"a JSON array", "[1,2]", 0, defaults, {}},
      {"no settings key", R"({"prompts-store-v4":"{}"})", 0, defaults, {}},
      {"every member", "{\"settings-store\":" + envelope(full) + "}", 0, {true, true, 1, true}, all_restored},
      {"development key only",
       "{\"dev-settings-store\":" + envelope(full) + "}",
       0,
       {true, true, 1, true},
       all_restored},
      {"object instead of a string falls through to the development key",
       "{\"settings-store\":{\"state\":{\"stayOnTop\":false}},\"dev-settings-store\":" + envelope(full) + "}",
       0,
       {true, true, 1, true},
       all_restored},
      {"a string that is not JSON stops the search",
       "{\"settings-store\":\"{not json\",\"dev-settings-store\":" + envelope(full) + "}",
       0,
       defaults,
       {}},
      {"envelope without state", R"({"settings-store":"{\"version\":4}"})", 0, defaults, {}},
      {"state that is not an object", R"({"settings-store":"{\"state\":5,\"version\":4}"})", 0, defaults, {}},
      {"members of the wrong type are skipped",
       "{\"settings-store\":" +
           envelope(R"({"stayOnTop":"true","hideDockIcon":1,"startHiddenOnBoot":true,"language":7})") + "}",
       2,
       {false, false, 2, true},
       {"[STARTUP] Restored startHiddenOnBoot=true"}},
      {"language pt",
       "{\"settings-store\":" + envelope(R"({"language":"pt"})") + "}",
       0,
       {false, false, 2, false},
       {"[STARTUP] Restored language=pt"}},
      {"language in upper case",
       "{\"settings-store\":" + envelope(R"({"language":"PT"})") + "}",
       2,
       {false, false, 0, false},
       {"[STARTUP] Restored language=PT"}},
      {"language with a region",
       "{\"settings-store\":" + envelope(R"({"language":"pt-BR"})") + "}",
       1,
       {false, false, 0, false},
       {"[STARTUP] Restored language=pt-BR"}},
      {"false values are restored too",
       "{\"settings-store\":" + envelope(R"({"stayOnTop":false})") + "}",
       0,
       defaults,
       {"[STARTUP] Restored stayOnTop=false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_state().reset();
    set_tray_language_index(c.language_before);
    TempDir dir;
    if (c.file) dir.write("app-store.json", *c.file);
    LogCapture log(log_lib());
    load_settings_from_store(dir.path());

    EXPECT_EQ(stay_on_top_enabled(), c.expect.stay_on_top);
    EXPECT_EQ(host_state().hide_dock_icon.load_or(true), c.expect.hide_dock_icon);
    EXPECT_EQ(tray_language_index(), c.expect.language);
    EXPECT_EQ(start_hidden_on_boot_enabled(), c.expect.start_hidden);
    std::vector<std::string> expected_log = {"[STARTUP] Loading settings from store file..."};
    expected_log.insert(expected_log.end(), c.restored.begin(), c.restored.end());
    EXPECT_EQ(log.texts(), expected_log);
  }
}

TEST_F(SettingsMirrorTest, SpecialFilesAreNeverReadAndTheStoreServicesCopyIsTaken) {
  for (const char* kind : {"fifo", "/dev/zero"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const auto file = dir.path() / "app-store.json";
    if (std::string(kind) == "fifo")
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    else
      std::filesystem::create_symlink(kind, file);
    load_settings_from_store(dir.path());  // a FIFO without writer would block a plain read for ever
    EXPECT_EQ(tray_language_index(), 0);
  }
  TempDir dir;
  dir.write("app-store.json", "{\"settings-store\":" + envelope(R"({"language":"pt","stayOnTop":true})") + "}");
  test_support::FakeClock clock{0};
  test_support::FakeApp app;
  app.data_dir = dir.path();
  auto store = std::make_shared<StoreService>(dir.path(), clock, StoreService::kDefaultDebounce, false);
  ASSERT_TRUE(store->load("app-store.json"));
  app.manage<StoreService>(store);
  std::filesystem::remove(dir.path() / "app-store.json");  // the service's copy is what counts
  load_settings_from_store(app);
  EXPECT_EQ(tray_language_index(), 2);
  EXPECT_TRUE(stay_on_top_enabled());
}

TEST_F(SettingsMirrorTest, FailedLocksAnswerTheirFallbacksAndTheRestoreWritesAnyway) {
  host_state().stay_on_top.mark_failed();
  host_state().start_hidden_on_boot.store(true);
  host_state().start_hidden_on_boot.mark_failed();
  host_state().tray_language.store(2);
  host_state().tray_language.mark_failed();
  EXPECT_TRUE(stay_on_top_enabled());
  EXPECT_FALSE(start_hidden_on_boot_enabled());
  EXPECT_EQ(tray_language_index(), 0);

  TempDir dir;
  dir.write("app-store.json", "{\"settings-store\":" + envelope(R"({"stayOnTop":false,"language":"es"})") + "}");
  load_settings_from_store(dir.path());
  EXPECT_TRUE(host_state().stay_on_top.failed());
  // The value underneath was written, though the reader still answers its fallback.
  EXPECT_EQ(host_state().stay_on_top.with([](bool& v, bool) { return v; }), false);
  EXPECT_EQ(host_state().tray_language.with([](std::uint8_t& v, bool) { return v; }), 1);
}

TEST_F(SettingsMirrorTest, AnExceptionUnderTheLockMarksItFailed) {
  EXPECT_THROW(host_state().last_show_ms.with([](std::uint64_t&, bool) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_TRUE(host_state().last_show_ms.failed());
}

TEST_F(SettingsMirrorTest, LaunchFlags) {
  struct Case {
    std::vector<std::string> args;
    bool start_hidden;
    bool autostart, keep_hidden;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/quillory"}, true, false, false},
      {{"/usr/bin/quillory", "--quillory-autostart"}, true, true, true},
      {{"/usr/bin/quillory", "--quillory-autostart"}, false, true, false},
      {{"--quillory-autostart"}, true, true, true},  // the program path counts as an argument too
      {{"/usr/bin/quillory", "--QUILLORY-AUTOSTART"}, true, false, false},
      {{"/usr/bin/quillory", "--quillory-autostart=1"}, true, false, false},
      {{"/usr/bin/quillory", "--quillory-autostartx"}, true, false, false},
      {{"/usr/bin/quillory", "quillory://auth/callback", "--quillory-autostart"}, true, true, true},
  };
  for (const Case& c : cases) {
    host_state().start_hidden_on_boot.store(c.start_hidden);
    LaunchFlags f = compute_launch_flags(c.args);
    EXPECT_EQ(f.autostart, c.autostart) << c.args.back();
    EXPECT_EQ(f.keep_window_hidden, c.keep_hidden) << c.args.back();
  }
}

}  // namespace
}  // namespace quillory
