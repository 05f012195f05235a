#pragma once
// Command bodies that belong to no other module.
#include "shell/api/app_handle.hpp"

namespace quillory {

VoidResult exit_app(AppHandle& app);
// Stores the setting and applies always-on-top at once, holding the setting's lock meanwhile.
VoidResult set_stay_on_top(AppHandle& app, bool enabled);
// Only meaningful on macOS: logs and changes nothing here.
VoidResult set_dock_icon_visibility(AppHandle& app, bool hidden);
VoidResult check_accessibility_permissions(AppHandle& app);
VoidResult request_accessibility_permissions(AppHandle& app);

}  // namespace quillory
