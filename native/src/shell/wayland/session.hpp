#pragma once
// Whether the program runs in a Wayland session: asked by either back end, so it is a header alone.
#include <cstdlib>

namespace quillory {

// WAYLAND_DISPLAY names a compositor: the session is a Wayland one, whatever GDK runs on.
inline bool wayland_session() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return name && *name;
}

}  // namespace quillory
