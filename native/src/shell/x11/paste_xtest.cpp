// The paste keystroke through XTest, on a display connection of the calling worker's own.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/x11/x11_input.hpp"
#include "shell/x11/x_display.hpp"

namespace quillory {

namespace {

struct ModmapFree {
  void operator()(XModifierKeymap* m) const { XFreeModifiermap(m); }
};

bool key_is_down(const char keys[32], KeyCode code) { return (keys[code / 8] >> (code % 8)) & 1; }

}  // namespace

VoidResult x11_send_paste_keystroke(PasteKeys keys) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return make_error("Failed to open X display: DISPLAY is not set");
  XDisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return make_error(std::string("Failed to open X display: cannot connect to \"") + name + "\"");
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d.get(), &event_base, &error_base, &major, &minor))
    return make_error("XTest failed: the X server has no XTEST extension");
  // The chord: its modifiers, then its key.
  std::vector<std::pair<KeySym, const char*>> chord;
  switch (keys) {
    case PasteKeys::CtrlV:
      chord = {{XK_Control_L, "Control_L"}, {XK_v, "v"}};
      break;
    case PasteKeys::CtrlShiftV:
      chord = {{XK_Control_L, "Control_L"}, {XK_Shift_L, "Shift_L"}, {XK_v, "v"}};
      break;
    case PasteKeys::ShiftInsert:
      chord = {{XK_Shift_L, "Shift_L"}, {XK_Insert, "Insert"}};
      break;
  }
  std::vector<KeyCode> codes;
  for (const auto& [sym, name] : chord) {
    KeyCode code = XKeysymToKeycode(d.get(), sym);
    if (!code) return make_error(std::string("XTest failed: no key code for ") + name);
    codes.push_back(code);
  }

  // A modifier still held (Shift, or the shortcut's Alt) would turn the chord into another one:
  // release it for the keystroke and press it again after, so the person's hold goes on.
  char keys[32];
  XQueryKeymap(d.get(), keys);
  std::vector<KeyCode> held;
  if (std::unique_ptr<XModifierKeymap, ModmapFree> map{XGetModifierMapping(d.get())}) {
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      KeyCode code = map->modifiermap[i];
      if (code && key_is_down(keys, code) && std::find(held.begin(), held.end(), code) == held.end())
        held.push_back(code);
    }
  }
  for (KeyCode code : held) XTestFakeKeyEvent(d.get(), code, False, CurrentTime);
  for (KeyCode code : codes) XTestFakeKeyEvent(d.get(), code, True, CurrentTime);
  for (auto code = codes.rbegin(); code != codes.rend(); ++code) XTestFakeKeyEvent(d.get(), *code, False, CurrentTime);
  for (KeyCode code : held) XTestFakeKeyEvent(d.get(), code, True, CurrentTime);
  XSync(d.get(), False);
  return {};
}

}  // namespace quillory
