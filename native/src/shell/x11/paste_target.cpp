// What the paste keystroke goes to: the focused window's class, and the PRIMARY selection that
// some programs paste from.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/clipboard/x11_clipboard.hpp"
#include "shell/x11/x11_input.hpp"

namespace quillory {

namespace {

struct ConnectionClose {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

template <class T>
std::unique_ptr<T, decltype(&std::free)> owned(T* reply) {
  return {reply, &std::free};
}

// "instance\0class\0" as the program set it; nullopt when the window has no class.
std::optional<FocusedWindow> class_of(xcb_connection_t* c, xcb_window_t w) {
  auto prop =
      owned(xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
  if (!prop || prop->format != 8) return std::nullopt;
  int length = xcb_get_property_value_length(prop.get());
  if (length <= 0) return std::nullopt;
  std::string text(static_cast<const char*>(xcb_get_property_value(prop.get())), static_cast<std::size_t>(length));
  FocusedWindow found;
  std::size_t nul = text.find('\0');
  found.instance = text.substr(0, nul);
  if (nul != std::string::npos) {
    std::string rest = text.substr(nul + 1);
    found.klass = rest.substr(0, rest.find('\0'));
  }
  return found;
}

}  // namespace

Result<FocusedWindow> x11_focused_window() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return make_error("Failed to open X display: DISPLAY is not set");
  std::unique_ptr<xcb_connection_t, ConnectionClose> c(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(c.get()))
    return make_error(std::string("Failed to open X display: cannot connect to \"") + name + "\"");
  auto focus = owned(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  if (!focus) return make_error("the X server did not say where the keyboard focus is");
  if (focus->focus == XCB_NONE) return make_error("no window has the keyboard focus");
  if (focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return FocusedWindow{};
  // The focus is often on a child of the program's top-level window, which carries the class.
  xcb_window_t w = focus->focus;
  for (int depth = 0; w != XCB_NONE && depth < 64; ++depth) {
    if (auto found = class_of(c.get(), w)) return *found;
    auto tree = owned(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), w), nullptr));
    if (!tree || tree->root == w || tree->parent == tree->root) break;
    w = tree->parent;
  }
  return FocusedWindow{};
}

VoidResult offer_primary_text(const std::string& text) {
  // One owner for the process, made on first use, as the clipboard's own.
  static std::mutex mutex;
  static std::shared_ptr<X11Clipboard> primary;
  std::lock_guard lock(mutex);
  if (!primary) {
    X11ClipboardOptions options;
    options.selection = "PRIMARY";
    primary = make_x11_clipboard(options);
  }
  if (auto r = primary->write_text(text); !r)
    return make_error("cannot offer the text on the primary selection: " + r.error());
  return {};
}

}  // namespace quillory
