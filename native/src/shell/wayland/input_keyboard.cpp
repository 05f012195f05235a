#include "shell/wayland/input_keyboard.hpp"

#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <memory>
#include <vector>

#include "plasma-window-management-client-protocol.h"
#include "shell/wayland/wayland_connection.hpp"
#include "shell/wayland/wayland_ptr.hpp"
#include "shell/x11/x11_input.hpp"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace quillory {

namespace {

// The highest version of Plasma's window management whose events we take.
constexpr std::uint32_t kPlasmaWindowManagementVersion = 16;

struct ContextUnref {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapUnref {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

// One top-level window as the compositor last described it (its events come in batches that end
// with `done`).
struct Toplevel {
  WaylandPtr<zwlr_foreign_toplevel_handle_v1, zwlr_foreign_toplevel_handle_v1_destroy> handle;
  std::string app_id, pending_app_id;
  bool activated = false, pending_activated = false;
  bool closed = false;
};

struct Toplevels {
  std::vector<std::unique_ptr<Toplevel>> all;
};

void on_title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
  static_cast<Toplevel*>(data)->pending_app_id = app_id ? app_id : "";
}
void on_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void on_state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
  auto* t = static_cast<Toplevel*>(data);
  t->pending_activated = false;
  const auto* state = static_cast<const std::uint32_t*>(states->data);
  for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
    if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->pending_activated = true;
}
void on_done(void* data, zwlr_foreign_toplevel_handle_v1*) {
  auto* t = static_cast<Toplevel*>(data);
  t->app_id = t->pending_app_id;
  t->activated = t->pending_activated;
}
void on_closed(void* data, zwlr_foreign_toplevel_handle_v1*) { static_cast<Toplevel*>(data)->closed = true; }
void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

const zwlr_foreign_toplevel_handle_v1_listener kToplevelListener = {on_title, on_app_id, on_output, on_output,
                                                                    on_state, on_done,   on_closed, on_parent};

void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
  auto& list = static_cast<Toplevels*>(data)->all;
  list.push_back(std::make_unique<Toplevel>());
  list.back()->handle.reset(handle);
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, list.back().get());
}
void on_finished(void*, zwlr_foreign_toplevel_manager_v1*) {}

const zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {on_toplevel, on_finished};

// The compositor's list of top-level windows, read in full; false without the protocol.
struct ToplevelList {
  // The windows go before their manager.
  WaylandPtr<zwlr_foreign_toplevel_manager_v1, zwlr_foreign_toplevel_manager_v1_destroy> manager;
  Toplevels toplevels;
};

Result<bool> read_toplevels(const WaylandConnection& c, ToplevelList& list) {
  list.manager.reset(
      static_cast<zwlr_foreign_toplevel_manager_v1*>(c.bind(&zwlr_foreign_toplevel_manager_v1_interface, 3)));
  if (!list.manager) return false;
  zwlr_foreign_toplevel_manager_v1_add_listener(list.manager.get(), &kManagerListener, &list.toplevels);
  // The first round brings the windows, the second their descriptions.
  for (int round = 0; round < 2; ++round)
    if (auto r = c.roundtrip(); !r) return make_error("cannot list the windows: " + r.error());
  return true;
}

// KWin's list of windows (Plasma's window management), which KWin shows only to the programs whose
// desktop entry asks for it. Each window is asked for by the name the manager announces it with;
// its state then comes in events that end with `initial_state`.
// A window's destroy request came with a later version; before it the proxy is freed on our side.
void destroy_plasma_window(org_kde_plasma_window* window) {
  if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(window)) >= ORG_KDE_PLASMA_WINDOW_DESTROY_SINCE_VERSION)
    org_kde_plasma_window_destroy(window);
  else
    free_proxy(window);
}

struct PlasmaWindow {
  WaylandPtr<org_kde_plasma_window, destroy_plasma_window> window;
  std::string app_id;
  bool active = false;
  bool unmapped = false;
};

struct PlasmaWindows {
  // The windows go before their manager.
  WaylandPtr<org_kde_plasma_window_management, free_proxy<org_kde_plasma_window_management>> manager;
  std::uint32_t version = 0;
  std::vector<std::unique_ptr<PlasmaWindow>> all;
};

template <typename... Args>
void ignore_window_event(void*, org_kde_plasma_window*, Args...) {}

void on_plasma_app_id(void* data, org_kde_plasma_window*, const char* app_id) {
  static_cast<PlasmaWindow*>(data)->app_id = app_id ? app_id : "";
}
void on_plasma_state(void* data, org_kde_plasma_window*, std::uint32_t flags) {
  static_cast<PlasmaWindow*>(data)->active = (flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE) != 0;
}
void on_plasma_unmapped(void* data, org_kde_plasma_window*) { static_cast<PlasmaWindow*>(data)->unmapped = true; }

const org_kde_plasma_window_listener kPlasmaWindowListener = {
    .title_changed = ignore_window_event<const char*>,
    .app_id_changed = on_plasma_app_id,
    .state_changed = on_plasma_state,
    .virtual_desktop_changed = ignore_window_event<std::int32_t>,
    .themed_icon_name_changed = ignore_window_event<const char*>,
    .unmapped = on_plasma_unmapped,
    .initial_state = ignore_window_event<>,
    .parent_window = ignore_window_event<org_kde_plasma_window*>,
    .geometry = ignore_window_event<std::int32_t, std::int32_t, std::uint32_t, std::uint32_t>,
    .icon_changed = ignore_window_event<>,
    .pid_changed = ignore_window_event<std::uint32_t>,
    .virtual_desktop_entered = ignore_window_event<const char*>,
    .virtual_desktop_left = ignore_window_event<const char*>,
    .application_menu = ignore_window_event<const char*, const char*>,
    .activity_entered = ignore_window_event<const char*>,
    .activity_left = ignore_window_event<const char*>,
    .resource_name_changed = ignore_window_event<const char*>,
};

void add_plasma_window(PlasmaWindows& list, org_kde_plasma_window* window) {
  list.all.push_back(std::make_unique<PlasmaWindow>());
  list.all.back()->window.reset(window);
  org_kde_plasma_window_add_listener(window, &kPlasmaWindowListener, list.all.back().get());
}

template <typename... Args>
void ignore_manager_event(void*, org_kde_plasma_window_management*, Args...) {}

void on_plasma_window(void* data, org_kde_plasma_window_management* manager, std::uint32_t id) {
  auto& list = *static_cast<PlasmaWindows*>(data);
  // From the version with names the window is announced by its name as well: asked for once, by that.
  if (list.version >= ORG_KDE_PLASMA_WINDOW_MANAGEMENT_WINDOW_WITH_UUID_SINCE_VERSION) return;
  add_plasma_window(list, org_kde_plasma_window_management_get_window(manager, id));
}
void on_plasma_window_with_uuid(void* data, org_kde_plasma_window_management* manager, std::uint32_t,
                                const char* uuid) {
  auto& list = *static_cast<PlasmaWindows*>(data);
  add_plasma_window(list, org_kde_plasma_window_management_get_window_by_uuid(manager, uuid ? uuid : ""));
}

const org_kde_plasma_window_management_listener kPlasmaManagerListener = {
    .show_desktop_changed = ignore_manager_event<std::uint32_t>,
    .window = on_plasma_window,
    .stacking_order_changed = ignore_manager_event<wl_array*>,
    .stacking_order_uuid_changed = ignore_manager_event<const char*>,
    .window_with_uuid = on_plasma_window_with_uuid,
};

Result<bool> read_plasma_windows(const WaylandConnection& c, PlasmaWindows& list) {
  list.manager.reset(static_cast<org_kde_plasma_window_management*>(
      c.bind(&org_kde_plasma_window_management_interface, kPlasmaWindowManagementVersion)));
  if (!list.manager) return false;
  list.version = wl_proxy_get_version(reinterpret_cast<wl_proxy*>(list.manager.get()));
  org_kde_plasma_window_management_add_listener(list.manager.get(), &kPlasmaManagerListener, &list);
  // The first round brings the windows' names, the second their states.
  for (int round = 0; round < 2; ++round)
    if (auto r = c.roundtrip(); !r) return make_error("cannot list the windows: " + r.error());
  return true;
}

// One window of either list, as far as the keyboard goes.
struct ListedWindow {
  std::string app_id;
  bool focused = false;
};

// The compositor's windows from whichever list it shows us; nullopt when it shows none.
Result<std::optional<std::vector<ListedWindow>>> list_windows(const WaylandConnection& c) {
  std::vector<ListedWindow> out;
  if (c.offers(zwlr_foreign_toplevel_manager_v1_interface.name)) {
    ToplevelList list;
    auto listed = read_toplevels(c, list);
    if (!listed) return make_error(listed.error());
    if (*listed) {
      for (const auto& t : list.toplevels.all)
        if (!t->closed) out.push_back(ListedWindow{t->app_id, t->activated});
      return std::optional{std::move(out)};
    }
  }
  PlasmaWindows plasma;
  auto listed = read_plasma_windows(c, plasma);
  if (!listed) return make_error(listed.error());
  if (!*listed) return std::optional<std::vector<ListedWindow>>{};
  for (const auto& w : plasma.all)
    if (!w->unmapped) out.push_back(ListedWindow{w->app_id, w->active});
  return std::optional{std::move(out)};
}

}  // namespace

namespace {

Result<UsKeymap> compile_us_keymap() {
  std::unique_ptr<xkb_context, ContextUnref> context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return make_error("cannot make a keyboard context");
  const xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
  std::unique_ptr<xkb_keymap, KeymapUnref> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return make_error("cannot compile a US keymap (are the XKB data files installed?)");
  std::unique_ptr<char, decltype(&std::free)> text(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                   &std::free);
  if (!text) return make_error("cannot write the US keymap");
  UsKeymap out;
  out.text.assign(text.get(), std::strlen(text.get()) + 1);
  xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT);
  xkb_mod_index_t ctrl = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
  if (shift == XKB_MOD_INVALID || ctrl == XKB_MOD_INVALID) return make_error("the US keymap has no Shift or Control");
  out.shift_mask = 1u << shift;
  out.ctrl_mask = 1u << ctrl;
  return out;
}

}  // namespace

Result<UsKeymap> us_keymap() {
  // Compiled once: the paste should not wait for the keymap compiler every time.
  static const Result<UsKeymap> keymap = compile_us_keymap();
  return keymap;
}

Result<std::optional<FocusedWindow>> wayland_focused_toplevel(const WaylandConnection& c) {
  auto windows = list_windows(c);
  if (!windows) return make_error(windows.error());
  if (!*windows) return std::optional<FocusedWindow>{};
  for (const auto& w : **windows)
    if (w.focused) return std::optional<FocusedWindow>{FocusedWindow{w.app_id, w.app_id}};
  return make_error("no window has the keyboard focus");
}

Result<std::optional<bool>> wayland_some_window_focused() {
  auto c = WaylandConnection::open();
  if (!c) return make_error(c.error());
  auto windows = list_windows(**c);
  if (!windows) return make_error(windows.error());
  if (!*windows) return std::optional<bool>{};
  for (const auto& w : **windows)
    if (w.focused) return std::optional<bool>{true};
  return std::optional<bool>{false};
}

Result<FocusedWindow> focused_window() {
  if (!wayland_session()) return x11_focused_window();
  // An X11 program with the focus is named by its X11 class, as on an X11 desktop. A Wayland
  // window's focus is out of XWayland's sight: its focus is then on nothing, or on the pointer root.
  auto x11 = x11_focused_window();
  if (x11 && !(x11->instance.empty() && x11->klass.empty())) return x11;
  auto c = WaylandConnection::open();
  if (!c) return make_error(c.error());
  auto toplevel = wayland_focused_toplevel(**c);
  if (!toplevel) return make_error(toplevel.error());
  // A compositor without the window list: a window we cannot name, which takes Ctrl+V.
  return toplevel->value_or(FocusedWindow{});
}

}  // namespace quillory
