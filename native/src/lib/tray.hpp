#pragma once
// The notification-area icon and its three-item menu, labelled in the tray language.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/api/app_handle.hpp"
#include "shell/api/tray.hpp"

namespace quillory {

inline constexpr std::string_view kTrayId = "quillory";

// One menu item of the built tray.
struct TrayItemRef {
  std::shared_ptr<TrayIcon> tray;
  std::string id;
};

// The three items (show/hide, clear history, quit), kept so that their labels can change.
struct TrayMenuState {
  struct Slot {
    std::mutex mutex;
    bool failed = false;
    std::optional<TrayItemRef> item;
  };
  std::array<Slot, 3> slots;
};

struct TrayItemText {
  const char* id;
  const char* error_name;             // the item's name in error texts
  std::array<const char*, 3> labels;  // English, Spanish, Portuguese
};
const std::array<TrayItemText, 3>& tray_items();
std::string_view tray_language_debug_name(std::uint8_t index);

// The built-in 22 x 22 RGBA PNG icon.
const Bytes& tray_icon_png();

// Builds items, menu and icon in the mirror's tray language; an error fails set-up.
VoidResult create_tray(AppHandle& app);
void handle_tray_menu_event(AppHandle& app, const std::string& item_id);
VoidResult update_tray_language(AppHandle& app, std::string_view language);
VoidResult set_tray_item_text(TrayMenuState::Slot& slot, const std::string& label, std::string_view item_name);
VoidResult tray_clear_history(AppHandle& app);
VoidResult tray_quit_app(AppHandle& app);
VoidResult handle_tray_toggle_window(AppHandle& app);

}  // namespace quillory
