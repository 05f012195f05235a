#pragma once
// The shell's own platform modules: app, event and window.
#include "manifest/context.hpp"
#include "shell/api/app_handle.hpp"
#include "shell/commands/command_router.hpp"
#include "shell/event_bus.hpp"

namespace quillory {

void register_core_commands(CommandRouter& router, AppHandle& app, EventBus& bus, const AppContext& ctx);

// The installer kind recorded in the program ("DEB", "RPM", "APP", "MSI", "NSS"), or nothing.
std::optional<std::string> bundle_kind(std::string_view marker);

}  // namespace quillory
