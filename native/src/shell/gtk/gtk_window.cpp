#include "shell/gtk/gtk_window.hpp"

#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

#include <optional>

#include "shell/wayland/input_keyboard.hpp"
#include "shell/wayland/wayland_connection.hpp"
#include "shell/x11/screen_probe.hpp"

namespace quillory {

GtkMainWindow::GtkMainWindow(GtkApplication* app, const WindowConfig& config) : label_(config.label) {
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(config.width), static_cast<int>(config.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(config.min_width);
  hints.min_height = static_cast<int>(config.min_height);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  min_size_.width = static_cast<std::uint32_t>(hints.min_width);
  min_size_.height = static_cast<std::uint32_t>(hints.min_height);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_focus_on_map(window_, config.focus);
  gtk_window_set_keep_above(window_, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  if (config.x && config.y) gtk_window_move(window_, static_cast<int>(*config.x), static_cast<int>(*config.y));
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "show", G_CALLBACK(on_show_hide), this);
  g_signal_connect(window_, "hide", G_CALLBACK(on_show_hide), this);
  // Realize now so the window has an X id (window state, keep-above) while still hidden.
  gtk_widget_realize(GTK_WIDGET(window_));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (GDK_IS_X11_WINDOW(gdk)) {
    xid_ = static_cast<std::uint32_t>(gdk_x11_window_get_xid(gdk));
    gdk_window_add_filter(gdk, on_x_event, this);
  }
}

GtkMainWindow::~GtkMainWindow() {
  if (window_) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) gdk_window_remove_filter(gdk, on_x_event, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_object_unref(window_);
  }
}

gboolean GtkMainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  bool prevent = false;
  if (w->on_event) w->on_event(WindowEvent{WindowEventKind::CloseRequested, &prevent});
  return prevent ? TRUE : FALSE;
}

// The window's keyboard focus as the X server moves it. A key grab on the root window (a global
// shortcut) moves the focus to the grab and back: that is no change. GDK reads focus changes as
// core events or, with XInput 2, as generic events; both carry the mode and the detail. GDK itself
// reports a change made while a grab is active (the shortcut showing or raising the window) only
// when the grab ends, and as a grab change: here it counts when it happens.
namespace {

struct FocusChange {
  bool in;
  bool real;  // false: the grab's own move, or a move inside the window
};

std::optional<FocusChange> focus_change_of(XEvent* x) {
  int type = 0, mode = 0, detail = 0;
  if (x->type == FocusIn || x->type == FocusOut) {
    type = x->type == FocusIn ? 1 : 2;
    mode = x->xfocus.mode;
    detail = x->xfocus.detail;
  } else if (x->type == GenericEvent && x->xcookie.data &&
             (x->xcookie.evtype == XI_FocusIn || x->xcookie.evtype == XI_FocusOut)) {
    int opcode = 0, first_event = 0, first_error = 0;
    if (!XQueryExtension(x->xcookie.display, "XInputExtension", &opcode, &first_event, &first_error) ||
        x->xcookie.extension != opcode)
      return std::nullopt;
    auto* e = static_cast<XIFocusOutEvent*>(x->xcookie.data);
    type = x->xcookie.evtype == XI_FocusIn ? 1 : 2;
    // XInput 2's passive grab modes are its own; the others have the core values.
    mode = e->mode == XINotifyPassiveGrab ? NotifyGrab : e->mode == XINotifyPassiveUngrab ? NotifyUngrab : e->mode;
    detail = e->detail;
  } else {
    return std::nullopt;
  }
  bool grab = mode == NotifyGrab || mode == NotifyUngrab;
  bool crosses_window = detail == NotifyAncestor || detail == NotifyVirtual || detail == NotifyNonlinear ||
                        detail == NotifyNonlinearVirtual;
  return FocusChange{type == 1, !grab && crosses_window};
}

}  // namespace

GdkFilterReturn GtkMainWindow::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  auto change = focus_change_of(static_cast<XEvent*>(xevent));
  if (!change || !change->real) return GDK_FILTER_CONTINUE;
  if (change->in) {
    if (!w->focused_.exchange(true) && w->on_event) w->on_event(WindowEvent{WindowEventKind::Focused, nullptr});
  } else if (w->focused_.exchange(false) && w->on_event) {
    w->on_event(WindowEvent{WindowEventKind::Blurred, nullptr});
  }
  return GDK_FILTER_CONTINUE;
}

// Windows of other back ends have no X events to read: there GDK's focus events are the word.
gboolean GtkMainWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  if (w->xid_) return FALSE;
  if (!w->focused_.exchange(true) && w->on_event) w->on_event(WindowEvent{WindowEventKind::Focused, nullptr});
  return FALSE;
}

gboolean GtkMainWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  if (w->xid_) return FALSE;
  // A hide has told of the loss already.
  if (w->focused_.exchange(false) && w->on_event) w->on_event(WindowEvent{WindowEventKind::Blurred, nullptr});
  return FALSE;
}

gboolean GtkMainWindow::on_configure(GtkWidget*, GdkEvent* ev, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  auto* c = reinterpret_cast<GdkEventConfigure*>(ev);
  bool resized = static_cast<std::uint32_t>(c->width) != w->last_.width ||
                 static_cast<std::uint32_t>(c->height) != w->last_.height;
  bool moved = c->x != w->last_.x || c->y != w->last_.y;
  w->last_ = {c->x, c->y, static_cast<std::uint32_t>(c->width), static_cast<std::uint32_t>(c->height)};
  if (w->on_event) {
    if (resized) w->on_event(WindowEvent{WindowEventKind::Resized, nullptr});
    if (moved) w->on_event(WindowEvent{WindowEventKind::Moved, nullptr});
  }
  return FALSE;
}

gboolean GtkMainWindow::on_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  w->minimized_ = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  w->maximized_ = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->fullscreen_ = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void GtkMainWindow::on_show_hide(GtkWidget* widget, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  w->visible_ = gtk_widget_get_visible(widget) != FALSE && !w->withdrawn_;
}

// A withdrawn window mapped again is placed by the window manager as a new one unless its hints
// say the position is the person's: the X window goes where it was, marked so, before the map.
static void place_before_map(GdkWindow* gdk, int x, int y) {
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const ::Window xid = GDK_WINDOW_XID(gdk);
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(display, xid, &hints, &supplied)) hints = XSizeHints{};
  hints.flags |= USPosition | PPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(display, xid, &hints);
  XMoveWindow(display, xid, x, y);
}

bool window_on_screen(GtkWindow* window) {
  if (!window || !gtk_widget_get_visible(GTK_WIDGET(window))) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN);
}

bool GtkMainWindow::shown() const { return gtk_widget_get_visible(GTK_WIDGET(window_)) && !withdrawn_; }

void GtkMainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkMainWindow*>(self);
  if (w->on_event) w->on_event(WindowEvent{WindowEventKind::Destroyed, nullptr});
}

Result<bool> GtkMainWindow::is_visible() const {
  if (!on_gtk_thread()) return visible_.load();
  return shown();
}
Result<bool> GtkMainWindow::has_left_screen() const {
  if (!xid_) return !visible_.load();
  auto left = x11_window_left_screen(xid_);
  if (!left || !*left || !wayland_session()) return left;
  // XWayland's focus goes nowhere the moment the window goes; the compositor hands the keyboard to
  // the next window a moment later, and a keystroke before that would reach nobody.
  auto focused = wayland_some_window_focused();
  if (!focused || !focused->has_value()) return left;
  return **focused;
}
Result<bool> GtkMainWindow::is_minimized() const { return minimized_.load(); }
Result<bool> GtkMainWindow::is_focused() const {
  if (!on_gtk_thread()) return focused_.load() && visible_.load();
  return static_cast<bool>(gtk_window_is_active(window_)) || (focused_ && shown());
}
Result<bool> GtkMainWindow::is_maximized() const {
  if (!on_gtk_thread()) return maximized_.load();
  return static_cast<bool>(gtk_window_is_maximized(window_));
}
Result<bool> GtkMainWindow::is_decorated() const { return static_cast<bool>(gtk_window_get_decorated(window_)); }
Result<bool> GtkMainWindow::is_fullscreen() const { return fullscreen_.load(); }

VoidResult GtkMainWindow::show() {
  shown_while_visible_ = shown();
  show_window();
  if (!shown_while_visible_ && shown() && on_event) on_event(WindowEvent{WindowEventKind::Shown, nullptr});
  return {};
}

void GtkMainWindow::show_window() {
  if (withdrawn_) {
    withdrawn_ = false;
    visible_ = true;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (has_hidden_position_) place_before_map(gdk, hidden_x_, hidden_y_);
    has_hidden_position_ = false;
    gdk_window_show(gdk);
    return;
  }
  if (has_hidden_position_ && !shown()) gtk_window_move(window_, hidden_x_, hidden_y_);
  has_hidden_position_ = false;
  gtk_widget_show_all(GTK_WIDGET(window_));
}

VoidResult GtkMainWindow::hide() {
  const bool was_shown = shown();
  if (was_shown) {
    gtk_window_get_position(window_, &hidden_x_, &hidden_y_);
    has_hidden_position_ = true;
  }
  // A window that has been on the screen leaves it by its X window alone: the toolkit would unmap
  // the view with it, WebKit would count the page hidden and let its drawing go, and the next show
  // would wait for the page to lay out and draw everything again before the first frame.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk && GDK_IS_X11_WINDOW(gdk) && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    if (!withdrawn_) {
      withdrawn_ = true;
      visible_ = false;
      gdk_window_hide(gdk);
    }
  } else {
    gtk_widget_hide(GTK_WIDGET(window_));
  }
  // The page counts a hide as losing the focus, whenever the window manager's word comes.
  if (focused_.exchange(false) && on_event) on_event(WindowEvent{WindowEventKind::Blurred, nullptr});
  if (was_shown && on_event) on_event(WindowEvent{WindowEventKind::Hidden, nullptr});
  return {};
}

VoidResult GtkMainWindow::set_focus() {
  if (!shown()) return {};
  // Present with the X server's current time so the window manager grants focus.
  // Wayland compositors turn an XWayland window's request for the focus into an urgency hint once
  // another window has it; a window that is mapped anew gets the focus. So a window shown while on
  // the screen without the focus goes and comes back, where it was.
  if (shown_while_visible_ && !gtk_window_is_active(window_) && !focused_ && wayland_session()) {
    shown_while_visible_ = false;
    (void)hide();
    (void)show();
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  guint32 ts = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(window_, ts);
  if (gdk) gdk_window_focus(gdk, ts);
  return {};
}

VoidResult GtkMainWindow::unminimize() {
  gtk_window_deiconify(window_);
  return {};
}

VoidResult GtkMainWindow::minimize() {
  gtk_window_iconify(window_);
  return {};
}

VoidResult GtkMainWindow::toggle_maximize() { return set_maximized(!gtk_window_is_maximized(window_)); }

VoidResult GtkMainWindow::set_maximized(bool maximized) {
  if (maximized)
    gtk_window_maximize(window_);
  else
    gtk_window_unmaximize(window_);
  return {};
}

VoidResult GtkMainWindow::set_fullscreen(bool fullscreen) {
  if (fullscreen)
    gtk_window_fullscreen(window_);
  else
    gtk_window_unfullscreen(window_);
  return {};
}

VoidResult GtkMainWindow::set_decorated(bool decorated) {
  gtk_window_set_decorated(window_, decorated);
  return {};
}

VoidResult GtkMainWindow::center() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* mon = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!mon) mon = gdk_display_get_monitor(display, 0);
  if (!mon) return make_error("no monitor to center the window on");
  GdkRectangle area;
  gdk_monitor_get_workarea(mon, &area);
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  gtk_window_move(window_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  return {};
}

VoidResult GtkMainWindow::set_always_on_top(bool enabled) {
  // Through the window manager (_NET_WM_STATE_ABOVE): no re-creation, no flicker.
  gtk_window_set_keep_above(window_, enabled);
  return {};
}

VoidResult GtkMainWindow::set_skip_taskbar(bool skip) {
  gtk_window_set_skip_taskbar_hint(window_, skip);
  return {};
}

VoidResult GtkMainWindow::request_close() {
  // The same path as the window manager's close button: delete-event, then destroy unless kept.
  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  ev->any.window = gdk ? GDK_WINDOW(g_object_ref(gdk)) : nullptr;
  ev->any.send_event = TRUE;
  // Straight to the window rather than through gtk_main_do_event, which drops a delete event while a
  // modal dialog holds the grab: a message left open must not keep the program from closing.
  GtkWidget* widget = GTK_WIDGET(window_);
  g_object_ref(widget);
  if (!gtk_widget_event(widget, ev)) gtk_widget_destroy(widget);
  g_object_unref(widget);
  gdk_event_free(ev);
  return {};
}

VoidResult GtkMainWindow::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return make_error("no pointer device to drag the window with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  return {};
}

Result<WindowGeometry> GtkMainWindow::geometry() const {
  WindowGeometry g;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &w, &h);
  g.x = x;
  g.y = y;
  g.width = static_cast<std::uint32_t>(w);
  g.height = static_cast<std::uint32_t>(h);
  return g;
}

std::vector<ScreenArea> GtkMainWindow::monitor_work_areas() const {
  std::vector<ScreenArea> areas;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* mon = gdk_display_get_monitor(display, i);
    if (!mon) continue;
    GdkRectangle r;
    gdk_monitor_get_workarea(mon, &r);
    if (r.width <= 0 || r.height <= 0) continue;
    ScreenArea a{r.x, r.y, r.width, r.height};
    if (mon == primary)
      areas.insert(areas.begin(), a);
    else
      areas.push_back(a);
  }
  return areas;
}

VoidResult GtkMainWindow::set_geometry(const WindowGeometry& g) {
  has_hidden_position_ = false;  // a position set on purpose wins over the remembered one
  if (g.width > 0 && g.height > 0) gtk_window_resize(window_, static_cast<int>(g.width), static_cast<int>(g.height));
  gtk_window_move(window_, g.x, g.y);
  return {};
}

}  // namespace quillory
