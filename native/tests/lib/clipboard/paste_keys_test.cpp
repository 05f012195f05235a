// The paste keystroke each program understands, and what is done, or not, before it is sent.
#include <gtest/gtest.h>

#include "lib/clipboard/hide_and_paste.hpp"
#include "lib/clipboard/paste_keys.hpp"
#include "logging/logging.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clipboard.hpp"
#include "support/log_capture.hpp"

namespace quillory {
namespace {

using test_support::FakeApp;
using test_support::FakeClipboard;
using test_support::LogCapture;

// A display whose focused window, selection and keystroke the test scripts.
struct Display {
  // By default the focus query succeeds with an empty FocusedWindow and both results are
  // successes, so a test overrides just the step it is about.
  Result<FocusedWindow> window = FocusedWindow{};
  VoidResult offer_result;
  VoidResult send_result;
  // Both lists are filled on success only: they hold what took effect, not what was attempted.
  std::vector<std::string> primary;
  std::vector<PasteKeys> sent;

  // The three steps are, in order, the focus query, the keystroke and the offer of the primary
  // selection. They capture this, so the Display must outlive the platform, and they read the
  // scripted results when called rather than when platform() is.
  PastePlatform platform() {
    return {[this] { return window; },
            [this](PasteKeys keys) {
              if (send_result) sent.push_back(keys);
              return send_result;
            },
            [this](const std::string& text) {
              if (offer_result) primary.push_back(text);
              return offer_result;
            }};
  }
};

// Each row is checked twice, through paste_keys_for alone and through a whole
// trigger_native_paste. Names must match as a whole: "xterm-like-editor" with class "Xtermish"
// gets Ctrl+V. An instance name is enough when the class is empty, as for kitty, and the log then
// shows the instance.
TEST(PasteKeys, TerminalsGetTheirOwnKeystrokeAndXtermThePrimarySelection) {
  struct Case {
    FocusedWindow window;
    PasteKeys keys;
    const char* log;
  };
  const Case cases[] = {
      {{"xterm", "XTerm"}, PasteKeys::ShiftInsert, "(Shift+Insert to XTerm)"},
      {{"uxterm", "UXTerm"}, PasteKeys::ShiftInsert, "(Shift+Insert to UXTerm)"},
      {{"urxvt", "URxvt"}, PasteKeys::ShiftInsert, "(Shift+Insert to URxvt)"},
      {{"xfce4-terminal", "Xfce4-terminal"}, PasteKeys::CtrlShiftV, "(Ctrl+Shift+V to Xfce4-terminal)"},
      {{"gnome-terminal-server", "Gnome-terminal"}, PasteKeys::CtrlShiftV, "(Ctrl+Shift+V to Gnome-terminal)"},
      {{"konsole", "konsole"}, PasteKeys::CtrlShiftV, "(Ctrl+Shift+V to konsole)"},
      {{"Alacritty", "Alacritty"}, PasteKeys::CtrlShiftV, "(Ctrl+Shift+V to Alacritty)"},
      {{"kitty", ""}, PasteKeys::CtrlShiftV, "(Ctrl+Shift+V to kitty)"},
      // Everything else, editors and browsers among them, and a window without a class.
      {{"gedit", "Gedit"}, PasteKeys::CtrlV, "(Ctrl+V to Gedit)"},
      {{"Navigator", "firefox-esr"}, PasteKeys::CtrlV, "(Ctrl+V to firefox-esr)"},
      {{"xterm-like-editor", "Xtermish"}, PasteKeys::CtrlV, "(Ctrl+V to Xtermish)"},
      {{"", ""}, PasteKeys::CtrlV, "(Ctrl+V to a window without a class)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window.instance + "/" + c.window.klass);
    EXPECT_EQ(paste_keys_for(c.window), c.keys);
    FakeApp app;
    auto clipboard = std::make_shared<FakeClipboard>();
    clipboard->text = std::string("echo pasted");
    // The text offered to the primary selection comes from this managed service, so it is
    // registered before the paste is triggered.
    app.manage<ClipboardService>(clipboard);
    Display display;
    display.window = c.window;
    LogCapture log(log_lib());
    auto pasted = trigger_native_paste(app, display.platform());
    ASSERT_TRUE(pasted.ok()) << pasted.error();
    EXPECT_EQ(display.sent, std::vector<PasteKeys>{c.keys});
    // Shift+Insert makes xterm insert the primary selection, not the clipboard, so the text has to
    // be offered there as well. For the other keystrokes the primary selection stays as it was.
    EXPECT_EQ(display.primary,
              c.keys == PasteKeys::ShiftInsert ? std::vector<std::string>{"echo pasted"} : std::vector<std::string>{});
    EXPECT_EQ(log.count(std::string("info [NATIVE_PASTE] X11 paste triggered successfully via XTest ") + c.log), 1)
        << testing::PrintToString(log.texts());
  }
}

// The rows fail at successive stages: finding the window, reading the text, offering the
// selection, sending the keys. The first three errors gain a prefix that says what could not be
// pasted into; the keystroke's own error is passed on unchanged.
TEST(PasteKeys, NothingIsSentWhenThePasteCannotWork) {
  struct Case {
    const char* why;
    std::function<void(Display&, FakeClipboard&)> arrange;
    std::string error;
  };
  // Two of the arrange lambdas hold this by reference, so it is declared before the table and must
  // live as long as it.
  const FocusedWindow xterm{"xterm", "XTerm"};
  const std::vector<Case> cases = {
      {"no window has the keyboard focus",
       [](Display& d, FakeClipboard&) { d.window = make_error("no window has the keyboard focus"); },
       "Nothing to paste into: no window has the keyboard focus"},
      {"an image cannot go to a terminal's primary selection",
       [&](Display& d, FakeClipboard& c) {
         // Only a Shift+Insert window makes the paste fill the primary selection, so this failure
         // needs xterm to have the focus.
         d.window = xterm;
         c.text = make_error("The clipboard content is not available in the requested format");
       },
       "Cannot paste into XTerm, which takes text only: The clipboard content is not available in the requested "
       "format"},
      {"the primary selection cannot be had",
       [&](Display& d, FakeClipboard&) {
         d.window = xterm;
         d.offer_result = make_error("cannot connect");
       },
       "Cannot paste into XTerm: cannot connect"},
      {"the keystroke fails",
       [](Display& d, FakeClipboard&) { d.send_result = make_error("XTest failed: no key code for Insert"); },
       "XTest failed: no key code for Insert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeApp app;
    auto clipboard = std::make_shared<FakeClipboard>();
    clipboard->text = std::string("echo pasted");
    app.manage<ClipboardService>(clipboard);
    Display display;
    c.arrange(display, *clipboard);
    LogCapture log(log_lib());
    auto pasted = trigger_native_paste(app, display.platform());
    ASSERT_FALSE(pasted.ok());
    EXPECT_EQ(pasted.error(), c.error);
    // In the last row the keystroke is attempted, but Display records only successful ones, so the
    // list is empty there too.
    EXPECT_TRUE(display.sent.empty());
    // A failed paste writes no log line of its own; the error goes back to the caller.
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.texts());
  }
}

}  // namespace
}  // namespace quillory
