// The set-up step: the order of its steps, the hidden autostart launch and what can fail it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <type_traits>

#include "lib/host_state.hpp"
#include "lib/setup.hpp"
#include "lib/tray.hpp"
#include "logging/logging.hpp"
#include "plugins/global_shortcut/global_shortcut.hpp"
#include "support/fake_app.hpp"
#include "support/fake_shortcuts.hpp"
#include "support/fake_window_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quillory {
namespace {

using namespace test_support;

// Every step is a constructor argument: a program that leaves one out does not compile.
static_assert(!std::is_default_constructible_v<SetupHooks>);
static_assert(!std::is_constructible_v<SetupHooks, SetupHooks::Step, SetupHooks::Step>);

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_state().reset();
    app.data_dir = dir.path();
    app.manage<WindowStateService>(window_state);
    app.manage<ShortcutService>(shortcuts);
  }
  void TearDown() override { host_state().reset(); }

  void store_settings(const std::string& state) {
    dir.write("app-store.json",
              nlohmann::json{{"settings-store", nlohmann::json("{\"state\":" + state + ",\"version\":4}")}}.dump());
  }

  TempDir dir;
  FakeApp app;
  std::shared_ptr<FakeWindowState> window_state = std::make_shared<FakeWindowState>();
  std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>();
  std::vector<std::string> steps;
  SetupHooks hooks{[this](AppHandle&) { steps.push_back("poller"); },
                   [this](AppHandle&) { steps.push_back("forward links"); },
                   [this](AppHandle&) { steps.push_back("listen links"); }};
  LogCapture log{log_lib()};
};

TEST_F(SetupTest, ANormalLaunchShowsTheWindowWithItsSavedStateThenBuildsTheRest) {
  store_settings(R"({"language":"pt"})");
  ASSERT_TRUE(setup_app(app, hooks));
  EXPECT_TRUE(app.main->visible);
  EXPECT_TRUE(app.main->focused);
  EXPECT_EQ(window_state->restores(), std::vector<std::uint32_t>{63});
  ASSERT_TRUE(app.tray);
  EXPECT_EQ(app.tray->labels.at("quit"), "Sair");
  EXPECT_EQ(shortcuts->registered, std::vector<std::string>{"alt+v"});
  EXPECT_EQ(steps, (std::vector<std::string>{"poller", "forward links", "listen links"}));
  ASSERT_TRUE(app.state<TrayMenuState>());

  auto texts = log.texts();
  auto at = [&](const std::string& line) { return std::find(texts.begin(), texts.end(), line) - texts.begin(); };
  std::vector<std::string> in_order = {
      "[STARTUP] === APP SETUP STARTED ===",
      "[STARTUP] Loading settings from store file...",
      "[STARTUP] Restored language=pt",
      "[STARTUP] Launch args autostart=false, startHiddenOnBoot=false, keepWindowHidden=false",
      "[STARTUP] Main window found - checking visibility...",
      "[STARTUP] Window visibility status: false",
      "[STARTUP] Performing full window activation before shortcuts...",
      "[STARTUP] Show sequence completed",
      "[STARTUP] Window activation complete - ready for shortcuts",
      "[STARTUP] Setting up tray + shortcuts...",
      "[TRAY] Tray icon created successfully",
      "[SHORTCUT] === GLOBAL SHORTCUTS REGISTRATION COMPLETED ===",
      "[STARTUP] Desktop features setup completed",
      "[STARTUP] === APP SETUP COMPLETED SUCCESSFULLY ===",
      "[STARTUP] App is now ready - global shortcuts should be active",
      "[DEEP_LINK] Deep link handler initialized",
  };
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    ASSERT_LT(at(in_order[i]), static_cast<long>(texts.size())) << "missing: " << in_order[i];
    if (i) {
      EXPECT_LT(at(in_order[i - 1]), at(in_order[i])) << in_order[i];
    }
  }
}

TEST_F(SetupTest, HiddenAutostartLaunchKeepsTheWindowHiddenButSetsUpEverythingElse) {
  store_settings(R"({"startHiddenOnBoot":true,"stayOnTop":true})");
  app.args = {"/usr/bin/quillory", "--quillory-autostart"};
  app.main->visible = true;  // the window-state service restored a visible window
  app.main->always_on_top = true;
  ASSERT_TRUE(setup_app(app, hooks));
  EXPECT_FALSE(app.main->visible);
  EXPECT_FALSE(app.main->always_on_top);
  EXPECT_TRUE(window_state->restores().empty());
  EXPECT_TRUE(app.tray);
  EXPECT_EQ(shortcuts->registered, std::vector<std::string>{"alt+v"});
  EXPECT_EQ(steps, (std::vector<std::string>{"poller", "forward links", "listen links"}));
  EXPECT_TRUE(log.has("[STARTUP] Launch args autostart=true, startHiddenOnBoot=true, keepWindowHidden=true"));
  EXPECT_TRUE(log.has("[STARTUP] Hidden autostart launch detected; skipping window activation."));
}

TEST_F(SetupTest, AutostartWithoutTheSettingShowsTheWindow) {
  app.args = {"/usr/bin/quillory", "--quillory-autostart"};
  ASSERT_TRUE(setup_app(app, hooks));
  EXPECT_TRUE(app.main->visible);
  EXPECT_EQ(window_state->restores(), std::vector<std::uint32_t>{63});
}

TEST_F(SetupTest, AFailedTrayFailsSetUpBeforeTheLaterSteps) {
  app.tray_error = "cannot create the tray indicator";
  auto r = setup_app(app, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot create the tray indicator");
  EXPECT_TRUE(shortcuts->registered.empty());
  EXPECT_TRUE(steps.empty());
}

TEST_F(SetupTest, WindowFailuresAreLoggedAndSetUpGoesOn) {
  app.main->failures["is_visible"] = "no answer";
  app.main->failures["show"] = "not mapped";
  ASSERT_TRUE(setup_app(app, hooks));
  EXPECT_TRUE(log.has(spdlog::level::err, "[STARTUP] Failed to check window visibility: no answer"));
  EXPECT_TRUE(log.has(spdlog::level::err,
                      "[STARTUP] Failed to activate window during startup: Failed to show window: not mapped"));

  app.windows.clear();
  log.clear();
  ASSERT_TRUE(setup_app(app, hooks));
  EXPECT_TRUE(log.has(spdlog::level::err, "[STARTUP] CRITICAL: Main window not found!"));
}

}  // namespace
}  // namespace quillory
