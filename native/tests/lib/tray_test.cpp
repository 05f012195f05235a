// The tray: its items in three languages, relabelling, the menu actions and the built-in icon.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/host_state.hpp"
#include "lib/settings_mirror.hpp"
#include "lib/tray.hpp"
#include "logging/logging.hpp"
#include "shell/api/png.hpp"
#include "support/fake_app.hpp"
#include "support/fake_window_state.hpp"
#include "support/log_capture.hpp"
#include "support/page_stand_in.hpp"

namespace quillory {
namespace {

using namespace test_support;

// Both services are managed before a test calls create_tray, which fills the TrayMenuState. The
// tray itself is not created here, because some tests need the time before it exists or a creation
// that fails.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_state().reset();
    app.manage<WindowStateService>(std::make_shared<FakeWindowState>());
    app.manage<TrayMenuState>(std::make_shared<TrayMenuState>());
  }
  void TearDown() override { host_state().reset(); }

  // Reads the labels as the fake tray holds them now, in menu order. It dereferences app.tray, so
  // create_tray must have succeeded first.
  std::vector<std::string> labels() const {
    return {app.tray->labels.at("show_hide"), app.tray->labels.at("clear"), app.tray->labels.at("quit")};
  }

  FakeApp app;
  LogCapture log{log_lib()};
};

TEST_F(TrayTest, BuildsTheThreeItemsInTheStoredLanguage) {
  // Index 1 is Spanish. It is stored before the tray is built, because create_tray takes its
  // labels from the stored index.
  set_tray_language_index(1);
  ASSERT_TRUE(create_tray(app));
  ASSERT_TRUE(app.tray);
  std::vector<std::string> ids;
  for (auto& item : app.tray->request.items) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"show_hide", "clear", "quit"}));
  EXPECT_EQ(labels(), (std::vector<std::string>{"Mostrar/Ocultar", "Borrar historial", "Salir"}));
  EXPECT_TRUE(app.tray->request.tooltip.empty());
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[TRAY] Creating tray menu items...", "[TRAY] Tray menu items created successfully",
                             "[TRAY] Building tray menu...", "[TRAY] Tray menu built successfully",
                             "[TRAY] Creating tray icon...", "[TRAY] Tray icon created successfully"}));
  // Creation must leave an item in each slot of the managed state, not just in the tray request.
  auto state = app.state<TrayMenuState>();
  for (auto& slot : state->slots) EXPECT_TRUE(slot.item.has_value());
}

// The error text comes back unchanged, without the prefix that a failed relabelling puts in front
// of its cause.
TEST_F(TrayTest, AFailedTrayFailsWithItsText) {
  app.tray_error = "cannot create the tray indicator";
  auto r = create_tray(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot create the tray indicator");
}

TEST_F(TrayTest, IconIsA22PixelRgbaPngWithABackgroundChunk) {
  const Bytes& png = tray_icon_png();
  ASSERT_GT(png.size(), 26u);
  // Byte 25 is the colour type of the header chunk: 8 bytes of signature, 4 of length, 4 of chunk
  // type, 4 of width, 4 of height and 1 of bit depth come before it. The size check above keeps
  // this read inside the data.
  EXPECT_EQ(png[25], 6) << "colour type RGBA";
  auto decoded = decode_png_rgba(png.data(), png.size());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 22u);
  EXPECT_EQ(decoded->height, 22u);
  const Bytes& px = decoded->rgba;
  int opaque = 0, clear = 0;
  // Starts at 3 and steps by 4 to visit just the alpha byte of each RGBA pixel. Any alpha other
  // than 0 counts as opaque, so soft edges fall on that side; the two counts add up to 22 x 22 =
  // 484.
  for (std::size_t i = 3; i < px.size(); i += 4) (px[i] == 0 ? clear : opaque) += 1;
  EXPECT_GT(opaque, 20) << "the pictogram is drawn";
  EXPECT_GT(clear, 20) << "on a transparent background";
  // The literal is a five-char array, so the end is pulled back by one to leave its terminating
  // zero out of the search.
  EXPECT_NE(std::search(png.begin(), png.end(), std::begin("bKGD"), std::end("bKGD") - 1), png.end());
}

// Codes are matched exactly: "fr" is unknown and "PT" has the wrong case, so both give English and
// are logged as "En". Portuguese comes twice, the second time after English, to show that a label
// can be changed back.
TEST_F(TrayTest, UpdateTrayLanguageRelabelsAndStores) {
  ASSERT_TRUE(create_tray(app));
  struct Case {
    const char* code;
    std::vector<std::string> labels;
    const char* name;
  };
  const Case cases[] = {
      {"pt", {"Mostrar/Ocultar", "Limpar histórico", "Sair"}, "Pt"},
      {"es", {"Mostrar/Ocultar", "Borrar historial", "Salir"}, "Es"},
      {"en", {"Show/Hide", "Clear History", "Quit"}, "En"},
      {"pt", {"Mostrar/Ocultar", "Limpar histórico", "Sair"}, "Pt"},
      {"fr", {"Show/Hide", "Clear History", "Quit"}, "En"},
      {"PT", {"Show/Hide", "Clear History", "Quit"}, "En"},
  };
  for (const Case& c : cases) {
    // Without this the comparison below would also see the lines of create_tray and of the earlier
    // cases.
    log.clear();
    ASSERT_TRUE(update_tray_language(app, c.code));
    EXPECT_EQ(labels(), c.labels) << c.code;
    EXPECT_EQ(log.texts(), std::vector<std::string>{std::string("[TRAY] Updated tray language to ") + c.name})
        << c.code;
    EXPECT_EQ(tray_language_index(), language_index(c.code));
  }
}

// The items are relabelled in menu order, so the failure at "clear" leaves a mixed menu: the first
// label is Spanish, the other two are still English. The index is stored in spite of the error, so
// the stored language can be ahead of the labels on screen.
TEST_F(TrayTest, RelabellingStopsAtTheFirstFailingItem) {
  ASSERT_TRUE(create_tray(app));
  app.tray->failures["clear"] = "menu item is gone";
  auto r = update_tray_language(app, "es");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to update clear-history tray label: menu item is gone");
  EXPECT_EQ(labels(), (std::vector<std::string>{"Mostrar/Ocultar", "Clear History", "Quit"}));
  EXPECT_EQ(tray_language_index(), 1) << "the index stays stored";
}

// Having no tray is not an error here. The stored index 2 is picked up when the tray is created
// later, so the two calls may come in either order.
TEST_F(TrayTest, UpdateBeforeTheTrayExistsOnlyStoresTheIndex) {
  ASSERT_TRUE(update_tray_language(app, "pt"));
  EXPECT_EQ(tray_language_index(), 2);
  ASSERT_TRUE(create_tray(app));
  EXPECT_EQ(labels(), (std::vector<std::string>{"Mostrar/Ocultar", "Limpar histórico", "Sair"}));
}

TEST_F(TrayTest, MenuActions) {
  ASSERT_TRUE(create_tray(app));
  // Clearing is only announced as an event, and it works without showing the window first.
  app.tray->choose("clear");  // with the window hidden
  EXPECT_EQ(app.events(), (std::vector<std::pair<std::string, Json>>{{"tray-clear-history", nullptr}}));

  app.tray->choose("show_hide");
  EXPECT_TRUE(app.main->visible);
  app.tray->choose("show_hide");  // within 150 ms of the show: stays shown
  EXPECT_TRUE(app.main->visible);

  app.tray->choose("Quit");  // ids are compared exactly
  app.tray->choose("unknown");
  EXPECT_TRUE(app.exit_codes().empty());
  // Has to be in place before "quit" is chosen, since the exit code is checked as soon as choose
  // returns.
  answer_quit_requests(app);
  app.tray->choose("quit");
  EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(log.has("[TRAY] Quit app triggered from tray menu"));
}

// Called directly, the actions return their error; chosen from the menu there is no caller to
// return it to, so it is logged instead. The clear event is not emitted either when the main
// window is missing.
TEST_F(TrayTest, ActionsWithoutAMainWindow) {
  ASSERT_TRUE(create_tray(app));
  app.windows.clear();
  auto cleared = tray_clear_history(app);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "Failed to get main window");
  EXPECT_EQ(app.event_count("tray-clear-history"), 0);
  auto toggled = handle_tray_toggle_window(app);
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error(), "Failed to get main window");
  app.tray->choose("show_hide");
  app.tray->choose("clear");
  EXPECT_TRUE(log.has(spdlog::level::err, "[TRAY] Failed to get main window for show_hide"));
  EXPECT_TRUE(log.has(spdlog::level::err, "[TRAY] Failed to clear history: Failed to get main window"));
}

}  // namespace
}  // namespace quillory
