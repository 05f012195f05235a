#pragma once
// System-wide key combinations through X11 key grabs on the root window, reported on the GLib
// main loop as presses and releases. This header stays free of X11 types.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/api/result.hpp"

namespace quillory {

// Modifier bits of a combination.
namespace hotkey_mods {
inline constexpr std::uint32_t kShift = 1;
inline constexpr std::uint32_t kControl = 2;
inline constexpr std::uint32_t kAlt = 4;
inline constexpr std::uint32_t kSuper = 8;
}  // namespace hotkey_mods

struct KeyCombo {
  std::uint32_t mods = 0;
  std::string keysym;  // X keysym name: "v", "F5", "Return", ...
  bool operator==(const KeyCombo&) const = default;
};

enum class KeyTransition { Pressed, Released };

class HotkeyBackend {
 public:
  virtual ~HotkeyBackend() = default;
  // Grabs the combination with every lock-key variant; an error text when another client holds it.
  virtual VoidResult grab(const KeyCombo& combo) = 0;
  virtual void ungrab(const KeyCombo& combo) = 0;
  // Called on the event-loop thread: once on press, once on release (auto-repeat is swallowed).
  std::function<void(const KeyCombo&, KeyTransition)> on_key;
};

// Opens its own connection to the X display (event-loop thread only).
Result<std::unique_ptr<HotkeyBackend>> open_x11_hotkeys();

// The session's own global-shortcut service, where the desktop has one (KDE's KGlobalAccel on the
// session bus in a Wayland session), with the X11 key grabs as the fallback for a combination the
// service does not give us; elsewhere the X11 key grabs alone (event-loop thread only).
Result<std::unique_ptr<HotkeyBackend>> open_session_hotkeys();

// Whether the session has a global-shortcut service of its own, so that the person does not need a
// compositor binding of their own for the program's combinations.
bool session_has_shortcut_service();

}  // namespace quillory
