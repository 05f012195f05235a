// The global-shortcut service: combination texts, registrations over a key-grab backend, and
// presses and releases reaching the program's handler.
#include <gtest/gtest.h>

#include "plugins/global_shortcut/global_shortcut.hpp"
#include "support/fake_app.hpp"
#include "support/fake_registry.hpp"

namespace quillory {
namespace {

using namespace test_support;
namespace mods = hotkey_mods;

TEST(ShortcutText, Parse) {
  struct Case {
    const char* text;
    std::uint32_t mods;
    const char* key;
  };
  // Case and blanks around "+" don't matter, and "v" and "KeyV" name the same key. A digit becomes
  // "Digit1", CmdOrCtrl means Control here, and a key needs no modifier, as F12 shows.
  for (const Case& c :
       {Case{"alt+v", mods::kAlt, "KeyV"}, Case{"Alt+V", mods::kAlt, "KeyV"}, Case{"ALT + KeyV", mods::kAlt, "KeyV"},
        Case{"ctrl+shift+k", mods::kControl | mods::kShift, "KeyK"}, Case{"CmdOrCtrl+F5", mods::kControl, "F5"},
        Case{"super+1", mods::kSuper, "Digit1"}, Case{"Control+Space", mods::kControl, "Space"},
        Case{"F12", 0, "F12"}}) {
    auto s = Shortcut::parse(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s->mods, c.mods) << c.text;
    EXPECT_EQ(s->key, c.key) << c.text;
  }
  // The id follows from the parsed combination and not from its spelling, so both spellings refer
  // to one registration.
  EXPECT_EQ(Shortcut::parse("alt+v")->id, Shortcut::parse("Alt+V")->id);
  EXPECT_NE(Shortcut::parse("alt+v")->id, Shortcut::parse("ctrl+v")->id);
  // Refused are empty text, a modifier without a key, an empty part on either side of "+", two
  // keys, an unknown key, F25, and a key placed before its modifier.
  for (const char* bad : {"", "alt", "alt+", "+v", "alt+v+c", "alt+banana", "F25", "v+alt"})
    EXPECT_FALSE(Shortcut::parse(bad)) << bad;
  EXPECT_EQ(Shortcut::parse("alt+banana").error(), "Couldn't recognize \"banana\" as a valid key for a shortcut");
}

TEST(ShortcutText, KeyGrabCombination) {
  // A grab uses other key names than the parsed shortcut: "KeyV" becomes "v" and page down becomes
  // "Next", its X keysym name. Shift+3 stays "3" and doesn't turn into the shifted character.
  EXPECT_EQ(Shortcut::parse("alt+v")->combo(), (KeyCombo{mods::kAlt, "v"}));
  EXPECT_EQ(Shortcut::parse("ctrl+pagedown")->combo(), (KeyCombo{mods::kControl, "Next"}));
  EXPECT_EQ(Shortcut::parse("shift+3")->combo(), (KeyCombo{mods::kShift, "3"}));
}

// Records grabs and ungrabs instead of touching a display, and lets a test play key events through
// key().
class FakeHotkeys : public HotkeyBackend {
 public:
  std::vector<KeyCombo> grabs, ungrabs;
  // While this is set, grab() fails with this text and records nothing.
  std::string error;
  VoidResult grab(const KeyCombo& c) override {
    if (!error.empty()) return make_error(error);
    grabs.push_back(c);
    return {};
  }
  void ungrab(const KeyCombo& c) override { ungrabs.push_back(c); }
  // Passes a key event to the on_key callback of the base class, which is how presses get from the
  // backend to the service.
  void key(const KeyCombo& c, KeyTransition t) { on_key(c, t); }
};

class GlobalShortcutTest : public ::testing::Test {
 protected:
  GlobalShortcutTest()
      : plugin(
            [this](AppHandle&, const Shortcut& s, ShortcutState st) {
              calls.push_back(s.key + (st == ShortcutState::Pressed ? " pressed" : " released"));
            },
            [this]() -> Result<std::unique_ptr<HotkeyBackend>> {
              // Counts attempts, so an opening that fails is counted too.
              ++opened;
              if (!open_error.empty()) return make_error(open_error);
              auto b = std::make_unique<FakeHotkeys>();
              // The pointer is taken before ownership moves to the caller. It doesn't own the
              // backend and is valid only as long as the receiver keeps it.
              backend = b.get();
              return std::unique_ptr<HotkeyBackend>(std::move(b));
            }) {
    plugin.register_commands(registry);
    EXPECT_TRUE(plugin.initialize(app));
    service = app.state<ShortcutService>();
  }

  FakeApp app;
  FakeRegistry registry;
  std::vector<std::string> calls;
  std::string open_error;
  int opened = 0;
  // Null until the first opening succeeds, so a test has to register a shortcut before using it.
  FakeHotkeys* backend = nullptr;
  // Its callbacks write to the members above, which are declared first so that they exist before
  // the plugin and outlast it.
  GlobalShortcutPlugin plugin;
  std::shared_ptr<ShortcutService> service;
};

TEST_F(GlobalShortcutTest, PressAndReleaseReachTheHandler) {
  ASSERT_TRUE(service);
  EXPECT_EQ(opened, 0) << "the display connection opens with the first registration";
  ASSERT_TRUE(service->register_shortcut("alt+v"));
  ASSERT_TRUE(service->register_shortcut("Alt+V"));  // the same combination again
  ASSERT_NE(backend, nullptr);
  // Two registrations of one combination must give a single grab.
  EXPECT_EQ(backend->grabs, (std::vector<KeyCombo>{{mods::kAlt, "v"}}));
  EXPECT_TRUE(service->is_registered("alt+v"));
  EXPECT_FALSE(service->is_registered("alt+c"));

  backend->key({mods::kAlt, "v"}, KeyTransition::Pressed);
  backend->key({mods::kAlt, "v"}, KeyTransition::Released);
  backend->key({mods::kControl, "v"}, KeyTransition::Pressed);  // not ours
  // The Control+V press had no registration, so it must not reach the handler.
  EXPECT_EQ(calls, (std::vector<std::string>{"KeyV pressed", "KeyV released"}));

  service->unregister_all();
  EXPECT_EQ(backend->ungrabs, (std::vector<KeyCombo>{{mods::kAlt, "v"}}));
  EXPECT_FALSE(service->is_registered("alt+v"));
}

TEST_F(GlobalShortcutTest, FailuresKeepTheirTexts) {
  open_error = "cannot open the X display for global shortcuts (XOpenDisplay failed)";
  auto r = service->register_shortcut("alt+v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), open_error);

  // A failed opening isn't final: the next registration asks for a backend again and gets one.
  open_error.clear();
  ASSERT_TRUE(service->register_shortcut("ctrl+k"));
  // Can only be set now, because the ctrl+k registration above is what created the backend.
  backend->error = "the combination is already grabbed by another X client (XGrabKey: BadAccess)";
  auto taken = service->register_shortcut("alt+v");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), backend->error);
  // A refused grab must not leave the shortcut marked as registered.
  EXPECT_FALSE(service->is_registered("alt+v"));
}

TEST_F(GlobalShortcutTest, PageCommands) {
  EXPECT_FALSE(registry.call("plugin:global-shortcut|register", {{"shortcuts", {"alt+v", "ctrl+k"}}}).is_error());
  EXPECT_EQ(registry.call("plugin:global-shortcut|is_registered", {{"shortcut", "ctrl+k"}}).value, true);
  // The parse error reaches the page word for word, and it names only the part that wasn't
  // recognized.
  EXPECT_EQ(registry.call("plugin:global-shortcut|register", {{"shortcuts", {"alt+banana"}}}).error,
            "Couldn't recognize \"banana\" as a valid key for a shortcut");
  // Called without arguments, the command answers with an error that names the missing key.
  EXPECT_EQ(registry.call("plugin:global-shortcut|is_registered").error,
            "invalid args `shortcut` for command `is_registered`: command is_registered missing required key shortcut");
  EXPECT_FALSE(registry.call("plugin:global-shortcut|unregister_all").is_error());
  // alt+v was registered by the first call, so false here shows that unregister_all took effect.
  EXPECT_EQ(registry.call("plugin:global-shortcut|is_registered", {{"shortcut", "alt+v"}}).value, false);
}

}  // namespace
}  // namespace quillory
