#include "shell/x11/screen_probe.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "shell/wayland/session.hpp"

namespace quillory {

namespace {

struct ConnectionClose {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionClose>;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> owned(T* reply) {
  return Reply<T>(reply, &std::free);
}

// The parent of `w`, or 0 at the root or when the server cannot answer.
xcb_window_t parent_of(xcb_connection_t* c, xcb_window_t w) {
  auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
  if (!tree || tree->root == w) return 0;
  return tree->parent == tree->root ? 0 : tree->parent;
}

bool is_ancestor_or_self(xcb_connection_t* c, xcb_window_t ancestor, xcb_window_t w) {
  // Window trees are shallow; the bound only guards against a server that answers nonsense.
  for (int depth = 0; w != 0 && depth < 64; ++depth, w = parent_of(c, w))
    if (w == ancestor) return true;
  return false;
}

}  // namespace

Result<bool> x11_window_left_screen(std::uint32_t window) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return make_error("DISPLAY is not set");
  Connection c(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(c.get())) return make_error(std::string("cannot connect to \"") + name + "\"");

  auto attrs = owned(xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), window), nullptr));
  if (!attrs) return true;  // the window is gone
  if (attrs->map_state == XCB_MAP_STATE_VIEWABLE) return false;

  auto focus = owned(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  if (!focus) return make_error("the X server did not say where the keyboard focus is");
  xcb_window_t f = focus->focus;
  // In a Wayland session XWayland puts its focus there when a Wayland window takes the keyboard,
  // which is as far as its sight goes; on an X11 display nobody has the keys yet.
  if (f == XCB_NONE || f == XCB_INPUT_FOCUS_POINTER_ROOT) return wayland_session();
  // On the window itself or a child of it, or on its frame: nobody else has the keys yet.
  if (is_ancestor_or_self(c.get(), window, f) || is_ancestor_or_self(c.get(), f, window)) return false;
  return true;
}

}  // namespace quillory
