// The paste keystroke and the look at the screen before it, against the real X server.
// GoogleTest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "shell/api/paste.hpp"
#include "shell/x11/screen_probe.hpp"

namespace quillory {
namespace {

using namespace std::chrono_literals;

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

class X11PasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) GTEST_SKIP() << "needs an X display (run under scripts/with-desktop)";
    d.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(d);
  }

  // A window the window manager leaves alone, so only the test moves the focus.
  ::Window make_window(int x, ::Window parent = 0) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    ::Window w = XCreateWindow(d.get(), parent ? parent : DefaultRootWindow(d.get()), x, 10, 120, 80, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapWindow(d.get(), w);
    wait_for([&](XEvent& e) { return e.type == MapNotify && e.xmap.window == w; });
    return w;
  }

  bool wait_for(const std::function<bool(XEvent&)>& pred, std::chrono::milliseconds limit = 3s) {
    XFlush(d.get());
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(d.get())) {
        XEvent e;
        XNextEvent(d.get(), &e);
        if (pred(e)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  void focus(::Window w) {
    XSetInputFocus(d.get(), w, RevertToPointerRoot, CurrentTime);
    XSync(d.get(), False);
  }

  bool key_down(KeyCode code) {
    char keys[32];
    XQueryKeymap(d.get(), keys);
    return (keys[code / 8] >> (code % 8)) & 1;
  }

  std::unique_ptr<Display, DisplayClose> d;
};

TEST_F(X11PasteTest, AHeldShiftIsLeftOutOfTheKeystrokeAndHeldAgainAfter) {
  ::Window w = make_window(10);
  focus(w);
  KeyCode shift = XKeysymToKeycode(d.get(), XK_Shift_L);
  KeyCode v = XKeysymToKeycode(d.get(), XK_v);
  XTestFakeKeyEvent(d.get(), shift, True, CurrentTime);
  XSync(d.get(), False);
  ASSERT_TRUE(key_down(shift));

  auto sent = send_paste_keystroke();
  ASSERT_TRUE(sent.ok()) << sent.error();
  unsigned state = 0;
  EXPECT_TRUE(wait_for([&](XEvent& e) {
    if (e.type != KeyPress || e.xkey.keycode != v) return false;
    state = e.xkey.state;
    return true;
  }));
  EXPECT_TRUE(state & ControlMask);
  EXPECT_FALSE(state & ShiftMask) << "Shift would turn Ctrl+V into Ctrl+Shift+V";
  EXPECT_TRUE(key_down(shift)) << "the person still holds Shift";
  // And the next key typed is shifted, as they expect.
  KeyCode a = XKeysymToKeycode(d.get(), XK_a);
  XTestFakeKeyEvent(d.get(), a, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), a, False, CurrentTime);
  EXPECT_TRUE(wait_for([&](XEvent& e) {
    if (e.type != KeyPress || e.xkey.keycode != a) return false;
    state = e.xkey.state;
    return true;
  }));
  EXPECT_TRUE(state & ShiftMask);
  XTestFakeKeyEvent(d.get(), shift, False, CurrentTime);
  XSync(d.get(), False);
  EXPECT_FALSE(key_down(shift));
  XDestroyWindow(d.get(), w);
}

TEST_F(X11PasteTest, AWindowHasLeftTheScreenOnlyOnceUnmappedAndAnotherHasTheFocus) {
  // Our window inside a frame, as a window manager keeps it, and another program's window.
  // (Focus on nothing or on the pointer root is not shown here: the window manager of the test
  // desktop hands such a focus on to a window of its choice at once.)
  ::Window frame = make_window(10);
  ::Window ours = make_window(0, frame);
  ::Window other = make_window(200);
  auto left = [&] {
    XSync(d.get(), False);
    auto r = x11_window_left_screen(static_cast<std::uint32_t>(ours));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.value_or(false);
  };
  focus(ours);
  EXPECT_FALSE(left()) << "mapped and focused";
  focus(other);
  EXPECT_FALSE(left()) << "still mapped";
  XUnmapWindow(d.get(), ours);
  focus(frame);
  EXPECT_FALSE(left()) << "unmapped, the focus still on its frame";
  focus(other);
  EXPECT_TRUE(left()) << "unmapped, another window has the keys";
  XDestroyWindow(d.get(), frame);
  XSync(d.get(), False);
  EXPECT_TRUE(left()) << "a window that is gone has left";
  XDestroyWindow(d.get(), other);
}

}  // namespace
}  // namespace quillory
