#pragma once
#include <string>

namespace quillory {
// toggle_by_binding: the session gives the program no global shortcut of its own (a Wayland
// session), so Alt+V is the person's binding of a `--toggle` launch in the compositor.
std::string host_init_script(const std::string& page_origin, const std::string& ipc_base, const std::string& label,
                             bool toggle_by_binding = false);
}  // namespace quillory
