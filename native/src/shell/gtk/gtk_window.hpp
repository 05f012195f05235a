#pragma once
#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "manifest/config.hpp"
#include "shell/api/window.hpp"

namespace quillory {

// The main window: a frameless, transparent GtkWindow hosting the webview.
// Whether a window is on the screen: shown, and its X window not withdrawn (the main window leaves
// the screen that way while its widgets stay mapped).
bool window_on_screen(GtkWindow* window);

class GtkMainWindow final : public Window {
 public:
  GtkMainWindow(GtkApplication* app, const WindowConfig& config);
  ~GtkMainWindow() override;

  GtkWindow* gtk() const { return window_; }
  std::string label() const override { return label_; }

  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_focused() const override;
  Result<bool> is_maximized() const override;
  Result<bool> has_left_screen() const override;
  VoidResult show() override;
  VoidResult hide() override;
  VoidResult set_focus() override;
  VoidResult unminimize() override;
  VoidResult minimize() override;
  VoidResult toggle_maximize() override;
  VoidResult center() override;
  VoidResult set_always_on_top(bool enabled) override;
  VoidResult set_skip_taskbar(bool skip) override;
  VoidResult request_close() override;
  VoidResult start_dragging() override;
  Result<WindowGeometry> geometry() const override;
  VoidResult set_geometry(const WindowGeometry& g) override;
  std::vector<ScreenArea> monitor_work_areas() const override;
  WindowGeometry minimum_size() const override { return min_size_; }
  Result<bool> is_decorated() const override;
  Result<bool> is_fullscreen() const override;
  VoidResult set_maximized(bool maximized) override;
  VoidResult set_decorated(bool decorated) override;
  VoidResult set_fullscreen(bool fullscreen) override;

  // The shell's hook for window events (close request, focus, resize, ...).
  std::function<void(const WindowEvent&)> on_event;

 private:
  // Maps the window (or its withdrawn X window) again, where it was.
  void show_window();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_show_hide(GtkWidget*, gpointer self);
  bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread_; }
  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self);

  GtkWindow* window_ = nullptr;
  std::string label_;
  // Mirrors of the window's state, kept on the event-loop thread and readable from workers
  // (the paste and hide workers poll visibility; GTK itself may only be touched on its own thread).
  std::atomic<bool> visible_{false};
  std::atomic<bool> minimized_{false};
  std::atomic<bool> maximized_{false};
  std::atomic<bool> fullscreen_{false};
  std::atomic<bool> focused_{false};
  std::thread::id gtk_thread_ = std::this_thread::get_id();
  WindowGeometry last_;
  WindowGeometry min_size_;
  // The X id, fixed once the window is realized; read by workers asking the X server directly.
  std::uint32_t xid_ = 0;
  // Where the window stood when it was hidden: the toolkit forgets it, and the window manager
  // would place the window anew when it is shown again.
  bool has_hidden_position_ = false;
  // The last show found the window on the screen already (see set_focus).
  bool shown_while_visible_ = false;
  // Hidden only from the screen: the X window is withdrawn while the widgets stay mapped, so the
  // page never turns hidden for WebKit and keeps its drawing up to date; a show maps the window
  // with its contents ready instead of waiting for the page to draw again (see hide).
  bool withdrawn_ = false;
  bool shown() const;
  int hidden_x_ = 0;
  int hidden_y_ = 0;
};

}  // namespace quillory
