#pragma once
// The notification-area icon with its menu.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipc.hpp"
#include "result.hpp"

namespace quillory {

struct TrayMenuItemSpec {
  std::string id;
  std::string label;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual VoidResult set_item_label(const std::string& item_id, const std::string& label) = 0;
  virtual VoidResult set_tooltip(const std::string& text) = 0;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  Bytes png_icon;  // PNG file bytes
  std::vector<TrayMenuItemSpec> items;
  // Called on the event-loop thread with the id of the chosen item.
  std::function<void(const std::string& item_id)> on_menu_item;
};

}  // namespace quillory
