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

}  // namespace quillory
