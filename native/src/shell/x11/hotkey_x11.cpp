// Key grabs on the root window of a display connection of our own, read from a GLib fd watch.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib-unix.h>
#include <glib.h>

#include <vector>

#include "shell/api/hotkey.hpp"
#include "shell/x11/x_display.hpp"

namespace quillory {

namespace {

// X reports grab failures asynchronously; trap them for our own display around an XSync.
struct ErrorTrap {
  // Static because Xlib calls the handler as a plain function pointer without user data. Only one
  // trap can therefore be open at a time: grab() starts its cleanup trap after finish() has closed
  // the first.
  static inline Display* display = nullptr;
  static inline int code = 0;
  static inline XErrorHandler previous = nullptr;

  static int handler(Display* d, XErrorEvent* e) {
    if (d == display) {
      // The first error is kept: one grab() sends two or four XGrabKey requests, and a later
      // failure must not replace the cause that is reported.
      if (!code) code = e->error_code;
      return 0;
    }
    // Errors of other connections in the process still go to the handler that was there before.
    return previous ? previous(d, e) : 0;
  }
  explicit ErrorTrap(Display* d) {
    display = d;
    code = 0;
    previous = XSetErrorHandler(handler);
  }
  int finish() {
    // The sync must come before the handler is restored. It waits until the server has handled
    // every request sent so far, so their errors arrive while the trap is still installed.
    XSync(display, False);
    XSetErrorHandler(previous);
    display = nullptr;
    return code;
  }
};

std::string x_error_name(Display* d, int code) {
  char buf[128] = {0};
  XGetErrorText(d, code, buf, sizeof buf);
  return buf;
}

class X11Hotkeys final : public HotkeyBackend {
 public:
  // Takes ownership of `d`. The Num Lock mask is looked up here, before a grab can be made,
  // because variants() builds its list from it.
  explicit X11Hotkeys(Display* d) : display_(d), root_(DefaultRootWindow(d)) {
    Bool supported = False;
    // Holding the key then sends presses without releases in between, which we can swallow.
    XkbSetDetectableAutoRepeat(display_.get(), True, &supported);
    numlock_mask_ = modifier_mask_of(XK_Num_Lock);
    watch_ = g_unix_fd_add(ConnectionNumber(display_.get()), G_IO_IN, on_readable, this);
  }

  ~X11Hotkeys() override {
    // Both sources hold a bare pointer to this object, so they go first. The ungrabs need the
    // connection, which display_ closes after this body has run.
    if (watch_) g_source_remove(watch_);
    if (idle_) g_source_remove(idle_);
    for (const auto& g : grabs_) ungrab_variants(g.keycode, g.x_mods);
    XFlush(display_.get());
  }

  VoidResult grab(const KeyCombo& combo) override {
    // A repeated combination succeeds without a second entry, so grabs_ holds each combination
    // once and ungrab() can stop at its first match.
    for (const auto& g : grabs_)
      if (g.combo == combo) return {};
    KeySym sym = XStringToKeysym(combo.keysym.c_str());
    if (sym == NoSymbol) return make_error("unknown key " + combo.keysym);
    KeyCode code = XKeysymToKeycode(display_.get(), sym);
    if (code == 0) return make_error("key " + combo.keysym + " has no key code on this keyboard");
    unsigned mods = x_mods(combo.mods);
    ErrorTrap trap(display_.get());
    // Control+Alt is 4 | 8 = 12. With Num Lock on Mod2 (16) and Caps Lock as 2, the four grabs use
    // the masks 12, 14, 28 and 30.
    for (unsigned variant : variants())
      XGrabKey(display_.get(), code, mods | variant, root_, False, GrabModeAsync, GrabModeAsync);
    if (int err = trap.finish()) {
      // Some variants may have been granted before one was refused. All are released, so a failed
      // grab leaves nothing behind and adds no entry.
      ErrorTrap cleanup(display_.get());
      ungrab_variants(code, mods);
      cleanup.finish();
      if (err == BadAccess)
        return make_error("the combination is already grabbed by another X client (XGrabKey: BadAccess)");
      return make_error("XGrabKey failed: " + x_error_name(display_.get(), err));
    }
    grabs_.push_back(Grab{combo, code, mods, false});
    schedule_drain();
    return {};
  }

  void ungrab(const KeyCombo& combo) override {
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it)
      if (it->combo == combo) {
        ErrorTrap trap(display_.get());
        ungrab_variants(it->keycode, it->x_mods);
        trap.finish();
        grabs_.erase(it);
        return;
      }
  }

 private:
  struct Grab {
    KeyCombo combo;
    KeyCode keycode;
    unsigned x_mods;
    bool down;
  };

  // Applied to an event's state, this drops the lock bits and pointer buttons. Control+Alt with
  // Num Lock on Mod2 arrives as 28, and 28 & 77 = 12 equals the stored x_mods.
  static constexpr unsigned kRelevantMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

  static unsigned x_mods(std::uint32_t mods) {
    unsigned m = 0;
    if (mods & hotkey_mods::kShift) m |= ShiftMask;
    if (mods & hotkey_mods::kControl) m |= ControlMask;
    if (mods & hotkey_mods::kAlt) m |= Mod1Mask;
    if (mods & hotkey_mods::kSuper) m |= Mod4Mask;
    return m;
  }

  // A grab matches exact modifier state, so every combination of Caps Lock and Num Lock is grabbed.
  std::vector<unsigned> variants() const {
    std::vector<unsigned> v{0, LockMask};
    if (numlock_mask_) {
      v.push_back(numlock_mask_);
      v.push_back(numlock_mask_ | LockMask);
    }
    return v;
  }

  void ungrab_variants(KeyCode code, unsigned mods) {
    for (unsigned variant : variants()) XUngrabKey(display_.get(), code, mods | variant, root_);
  }

  unsigned modifier_mask_of(KeySym sym) {
    KeyCode code = XKeysymToKeycode(display_.get(), sym);
    // Unused slots of the modifier map hold 0, so a missing key code would match one of them.
    if (!code) return 0;
    XModifierKeymap* map = XGetModifierMapping(display_.get());
    if (!map) return 0;
    unsigned mask = 0;
    // The map has eight rows of max_keypermod key codes, in the order of the mask bits: a key
    // found in row 4 gives 1 << 4, Mod2Mask. The inner break leaves one row; the test of mask ends
    // the search.
    for (int mod = 0; mod < 8 && !mask; ++mod)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[mod * map->max_keypermod + k] == code) {
          mask = 1u << mod;
          break;
        }
    XFreeModifiermap(map);
    return mask;
  }

  // Replies read by XSync may have queued events that will not make the socket readable again.
  void schedule_drain() {
    if (idle_) return;
    idle_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* h = static_cast<X11Hotkeys*>(self);
          // Cleared before draining, because the source ends with this call: the destructor must
          // not remove it again, and a grab made from on_key can schedule a new one.
          h->idle_ = 0;
          h->drain();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  static gboolean on_readable(gint, GIOCondition, gpointer self) {
    static_cast<X11Hotkeys*>(self)->drain();
    return G_SOURCE_CONTINUE;
  }

  void drain() {
    // Runs until Xlib's own queue is empty, since one read of the socket can bring in several
    // events and the watch sees only the socket.
    while (XPending(display_.get())) {
      XEvent ev;
      XNextEvent(display_.get(), &ev);
      if (ev.type == KeyPress) {
        for (auto& g : grabs_)
          if (g.keycode == ev.xkey.keycode && (ev.xkey.state & kRelevantMods) == g.x_mods) {
            if (g.down) break;  // auto-repeat of a held combination
            g.down = true;
            emit(g.combo, KeyTransition::Pressed);
            break;
          }
      } else if (ev.type == KeyRelease) {
        // The grab holds the keyboard until the key goes up, whatever the modifiers do meanwhile.
        for (auto& g : grabs_)
          if (g.keycode == ev.xkey.keycode && g.down) {
            g.down = false;
            emit(g.combo, KeyTransition::Released);
            break;
          }
      }
    }
  }

  // The combination is copied because callers pass a field of a grabs_ entry, which an on_key that
  // calls ungrab() would erase. For the same reason drain() leaves its loop over grabs_ right
  // after each emit.
  void emit(KeyCombo combo, KeyTransition t) {
    if (on_key) on_key(combo, t);
  }

  XDisplayPtr display_;
  ::Window root_;
  unsigned numlock_mask_ = 0;
  guint watch_ = 0;
  guint idle_ = 0;
  std::vector<Grab> grabs_;
};

}  // namespace

Result<std::unique_ptr<HotkeyBackend>> open_x11_hotkeys() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return make_error("cannot open the X display for global shortcuts (XOpenDisplay failed)");
  return std::unique_ptr<HotkeyBackend>(std::make_unique<X11Hotkeys>(d));
}

}  // namespace quillory
