// The paste keystroke: XTest on an X11 display; in a Wayland session a keyboard of our own that the
// compositor lets us type with (on GNOME, mutter's remote-desktop session), because XTest reaches
// only the windows on XWayland.
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fake-input-client-protocol.h"
#include "manifest/build_settings.hpp"
#include "shell/wayland/input_keyboard.hpp"
#include "shell/wayland/remote_desktop.hpp"
#include "shell/wayland/wayland_connection.hpp"
#include "shell/wayland/wayland_ptr.hpp"
#include "shell/x11/x11_input.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace quillory {

inline constexpr const char* kNoKeyboardProtocol =
    "Failed to send the paste keystroke: the Wayland compositor offers no virtual keyboard and no fake input, "
    "so the entry waits on the clipboard: paste it with Ctrl+V";

namespace {

// KWin offers its fake input only to a program whose desktop entry asks for it: without the entry
// it is hidden, and the person has to know what to install.
std::string kwin_withholds_fake_input_text() {
  return "Failed to send the paste keystroke: KWin lets a program type only when the program's desktop entry "
         "asks for its fake input, and it found no such desktop entry of Quillory (" +
         std::string(build::app_identifier) +
         ".desktop in the applications folder, with X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input). "
         "Install the desktop entry (make install, or install the package), then start Quillory again; "
         "until then the entry waits on the clipboard: paste it with Ctrl+V";
}

// Globals only KWin offers (sway and others share its decoration manager, so that one tells nothing).
bool is_kwin(const WaylandConnection& c) {
  for (const char* name : {"org_kde_kwin_blur_manager", "org_kde_kwin_shadow_manager", "org_kde_kwin_appmenu_manager",
                           "kde_output_device_v2", "org_kde_kwin_dpms_manager"})
    if (c.offers(name)) return true;
  return false;
}

constexpr std::uint32_t kKeyPressed = WL_KEYBOARD_KEY_STATE_PRESSED;
constexpr std::uint32_t kKeyReleased = WL_KEYBOARD_KEY_STATE_RELEASED;
// The X keysyms of the chords' keys.
constexpr std::uint32_t kKeysymControlL = 0xffe3;
constexpr std::uint32_t kKeysymShiftL = 0xffe1;
constexpr std::uint32_t kKeysymInsert = 0xff63;
constexpr std::uint32_t kKeysymV = 0x0076;

std::mutex route_mutex;
std::string last_route = "X11 paste triggered successfully via XTest";

void remember_route(std::string route) {
  std::lock_guard lock(route_mutex);
  last_route = std::move(route);
}

// The chord as evdev key codes, its modifiers first.
std::vector<std::uint32_t> chord_of(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::CtrlShiftV:
      return {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V};
    case PasteKeys::ShiftInsert:
      return {KEY_LEFTSHIFT, KEY_INSERT};
    case PasteKeys::CtrlV:
      break;
  }
  return {KEY_LEFTCTRL, KEY_V};
}

std::uint32_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct FdClose {
  int fd;
  ~FdClose() {
    if (fd >= 0) close(fd);
  }
};

// wlroots and others: a virtual keyboard with its own keymap. Its modifier state is its own, so a
// modifier the person still holds on the real keyboard does not join the chord. One keyboard serves
// every paste of the program's life: a new one each time would have the compositor add a keyboard and
// compile its keymap, and send the window that keymap, before it handles the keys.
class VirtualKeyboard {
 public:
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  // The keyboard on a connection that offers the manager, its keymap handed over.
  static Result<std::unique_ptr<VirtualKeyboard>> make(std::unique_ptr<WaylandConnection> connection,
                                                       const UsKeymap& keymap) {
    std::unique_ptr<VirtualKeyboard> made(new VirtualKeyboard(std::move(connection), keymap));
    const WaylandConnection& c = *made->connection_;
    made->seat_.reset(static_cast<wl_seat*>(c.bind(&wl_seat_interface, 1)));
    if (!made->seat_) return make_error("the Wayland compositor offers no seat");
    made->manager_.reset(
        static_cast<zwp_virtual_keyboard_manager_v1*>(c.bind(&zwp_virtual_keyboard_manager_v1_interface, 1)));
    made->keyboard_.reset(
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(made->manager_.get(), made->seat_.get()));
    FdClose fd{memfd_create("quillory-keymap", MFD_CLOEXEC)};
    bool written =
        fd.fd >= 0 && write(fd.fd, keymap.text.data(), keymap.text.size()) == static_cast<ssize_t>(keymap.text.size());
    if (!written) return make_error(std::string("cannot hand the keymap over: ") + std::strerror(errno));
    zwp_virtual_keyboard_v1_keymap(made->keyboard_.get(), WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd.fd,
                                   static_cast<std::uint32_t>(keymap.text.size()));
    if (auto r = c.roundtrip(); !r) return make_error(r.error());
    return made;
  }

  // Whether the compositor still answers on the keyboard's connection.
  bool answers() const { return static_cast<bool>(connection_->roundtrip()); }

  VoidResult type(PasteKeys keys) {
    // A modifier state first makes ours the seat's keyboard, so the window learns the keymap and
    // enters it with no key down: a key that makes the switch would count as held already.
    zwp_virtual_keyboard_v1_modifiers(keyboard_.get(), 0, 0, 0, 0);
    std::uint32_t mods = 0;
    auto chord = chord_of(keys);
    for (std::uint32_t key : chord) {
      zwp_virtual_keyboard_v1_key(keyboard_.get(), now_ms(), key, kKeyPressed);
      if (key == KEY_LEFTCTRL) mods |= keymap_.ctrl_mask;
      if (key == KEY_LEFTSHIFT) mods |= keymap_.shift_mask;
      if (key == KEY_LEFTCTRL || key == KEY_LEFTSHIFT)
        zwp_virtual_keyboard_v1_modifiers(keyboard_.get(), mods, 0, 0, 0);
    }
    for (auto key = chord.rbegin(); key != chord.rend(); ++key) {
      zwp_virtual_keyboard_v1_key(keyboard_.get(), now_ms(), *key, kKeyReleased);
      if (*key == KEY_LEFTCTRL) mods &= ~keymap_.ctrl_mask;
      if (*key == KEY_LEFTSHIFT) mods &= ~keymap_.shift_mask;
      if (*key == KEY_LEFTCTRL || *key == KEY_LEFTSHIFT)
        zwp_virtual_keyboard_v1_modifiers(keyboard_.get(), mods, 0, 0, 0);
    }
    return connection_->roundtrip();
  }

 private:
  VirtualKeyboard(std::unique_ptr<WaylandConnection> connection, const UsKeymap& keymap)
      : connection_(std::move(connection)), keymap_(keymap) {}

  std::unique_ptr<WaylandConnection> connection_;
  UsKeymap keymap_;
  // Each proxy goes before the one it came from, and all before their connection.
  WaylandPtr<wl_seat, wl_seat_destroy> seat_;
  WaylandPtr<zwp_virtual_keyboard_manager_v1, zwp_virtual_keyboard_manager_v1_destroy> manager_;
  WaylandPtr<zwp_virtual_keyboard_v1, zwp_virtual_keyboard_v1_destroy> keyboard_;
};

// The program's virtual keyboard, once a paste has made it; pastes take turns on it.
std::mutex kept_keyboard_mutex;
std::unique_ptr<VirtualKeyboard> kept_keyboard;

// Types on the kept keyboard, made first on this connection when there is none. A keyboard that
// fails is let go, and the next paste makes a new one on a connection of its own.
VoidResult type_on_virtual_keyboard(std::unique_ptr<WaylandConnection> connection, PasteKeys keys) {
  if (!kept_keyboard) {
    auto keymap = us_keymap();
    if (!keymap) return make_error("Failed to send the paste keystroke: " + keymap.error());
    auto made = VirtualKeyboard::make(std::move(connection), *keymap);
    if (!made) return make_error("Failed to send the paste keystroke: " + made.error());
    kept_keyboard = std::move(*made);
  }
  if (auto sent = kept_keyboard->type(keys); !sent) {
    kept_keyboard.reset();
    return make_error("Failed to send the paste keystroke: " + sent.error());
  }
  remember_route("Wayland paste triggered successfully via zwp_virtual_keyboard_v1");
  return {};
}

// KWin: its fake input, which asks the program to say who it is first (the desktop entry declares
// the interface, without which KWin refuses it).
VoidResult type_on_fake_input(const WaylandConnection& c, PasteKeys keys) {
  const WaylandPtr<org_kde_kwin_fake_input, org_kde_kwin_fake_input_destroy> held(
      static_cast<org_kde_kwin_fake_input*>(c.bind(&org_kde_kwin_fake_input_interface, 4)));
  org_kde_kwin_fake_input* input = held.get();
  org_kde_kwin_fake_input_authenticate(input, "Quillory", "Paste the chosen clipboard entry");
  auto chord = chord_of(keys);
  for (std::uint32_t key : chord) org_kde_kwin_fake_input_keyboard_key(input, key, kKeyPressed);
  for (auto key = chord.rbegin(); key != chord.rend(); ++key)
    org_kde_kwin_fake_input_keyboard_key(input, *key, kKeyReleased);
  auto r = c.roundtrip();
  if (!r) return make_error("Failed to send the paste keystroke: " + r.error());
  remember_route("Wayland paste triggered successfully via org_kde_kwin_fake_input");
  return {};
}

// GNOME: keys by their keysyms on mutter's remote-desktop session, whose keyboard is the seat's.
VoidResult type_on_remote_desktop(wayland::RemoteDesktopSession& session, PasteKeys keys) {
  std::vector<std::uint32_t> chord;
  switch (keys) {
    case PasteKeys::CtrlShiftV:
      chord = {kKeysymControlL, kKeysymShiftL, kKeysymV};
      break;
    case PasteKeys::ShiftInsert:
      chord = {kKeysymShiftL, kKeysymInsert};
      break;
    case PasteKeys::CtrlV:
      chord = {kKeysymControlL, kKeysymV};
      break;
  }
  VoidResult sent;
  std::size_t pressed = 0;
  for (; pressed < chord.size(); ++pressed) {
    sent = session.notify_keysym(chord[pressed], true);
    if (!sent) break;
  }
  // What went down comes up again, also after a failure: no key stays held on the person's seat.
  for (std::size_t i = pressed; i-- > 0;) {
    auto released = session.notify_keysym(chord[i], false);
    if (sent && !released) sent = released;
  }
  if (!sent) return make_error("Failed to send the paste keystroke: " + sent.error());
  remember_route(std::string("Wayland paste triggered successfully via ") + wayland::kRemoteDesktopName);
  return {};
}

}  // namespace

VoidResult send_paste_keystroke(PasteKeys keys) {
  if (!wayland_session()) {
    auto sent = x11_send_paste_keystroke(keys);
    if (sent) remember_route("X11 paste triggered successfully via XTest");
    return sent;
  }
  std::lock_guard lock(kept_keyboard_mutex);
  // A keyboard whose compositor has gone (a connection lost) is made again on a new connection.
  if (kept_keyboard && !kept_keyboard->answers()) kept_keyboard.reset();
  if (kept_keyboard) return type_on_virtual_keyboard(nullptr, keys);
  auto c = WaylandConnection::open();
  if (!c) return make_error("Failed to send the paste keystroke: " + c.error());
  if ((*c)->offers("zwp_virtual_keyboard_manager_v1")) return type_on_virtual_keyboard(std::move(*c), keys);
  // Version 4 is the first with keys.
  if ((*c)->version_of("org_kde_kwin_fake_input") >= 4) return type_on_fake_input(**c, keys);
  if (auto session = wayland::RemoteDesktopSession::shared()) return type_on_remote_desktop(**session, keys);
  if (is_kwin(**c)) return make_error(kwin_withholds_fake_input_text());
  return make_error(kNoKeyboardProtocol);
}

std::string paste_keystroke_route() {
  std::lock_guard lock(route_mutex);
  return last_route;
}

}  // namespace quillory
