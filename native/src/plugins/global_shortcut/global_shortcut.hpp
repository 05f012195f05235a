#pragma once
// Global shortcuts: combinations such as "alt+v" grabbed system-wide; every press and release of
// a registered one goes to the program's handler on the event-loop thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/hotkey.hpp"
#include "shell/api/plugin.hpp"

namespace quillory {

struct Shortcut {
  std::uint32_t mods = 0;  // hotkey_mods bits
  std::string key;         // key code name: "KeyV", "Digit1", "F5", "Space", ...
  std::uint32_t id = 0;    // stable number for the combination

  // "alt+v", "Control+Shift+KeyK", "CmdOrCtrl+F5" (case-insensitive).
  static Result<Shortcut> parse(std::string_view text);
  // "Shortcut { mods: ALT, key: KeyV, id: 4 }"
  std::string debug_description() const;
  KeyCombo combo() const;
  bool operator==(const Shortcut& o) const { return mods == o.mods && key == o.key; }
};

enum class ShortcutState { Pressed, Released };

// What the program uses.
class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  virtual VoidResult register_shortcut(std::string_view text) = 0;
  virtual bool is_registered(std::string_view text) const = 0;
  virtual void unregister_all() = 0;
};

using ShortcutHandler = std::function<void(AppHandle&, const Shortcut&, ShortcutState)>;
// Opens the platform's key grabs; replaced in tests.
using HotkeyBackendFactory = std::function<Result<std::unique_ptr<HotkeyBackend>>()>;

class GlobalShortcuts final : public ShortcutService {
 public:
  GlobalShortcuts(AppHandle& app, ShortcutHandler handler, HotkeyBackendFactory factory);
  VoidResult register_shortcut(std::string_view text) override;
  bool is_registered(std::string_view text) const override;
  void unregister_all() override;

 private:
  VoidResult ensure_backend();
  void on_key(const KeyCombo& combo, KeyTransition t);

  AppHandle& app_;
  ShortcutHandler handler_;
  HotkeyBackendFactory factory_;
  std::unique_ptr<HotkeyBackend> backend_;
  std::vector<Shortcut> registered_;
};

class GlobalShortcutPlugin final : public Plugin {
 public:
  explicit GlobalShortcutPlugin(ShortcutHandler handler, HotkeyBackendFactory factory = open_session_hotkeys);

  std::string name() const override { return "global-shortcut"; }
  void register_commands(CommandRegistry& registry) override;
  // Registers the service; the display connection opens with the first registration.
  VoidResult initialize(AppHandle& app) override;

 private:
  ShortcutHandler handler_;
  HotkeyBackendFactory factory_;
  std::shared_ptr<GlobalShortcuts> service_;
};

}  // namespace quillory
