#pragma once
// The program's view of a top-level window. Implemented by the shell (GTK) and by test doubles.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "result.hpp"

namespace quillory {

struct WindowGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A rectangle of the screen, in the toolkit's (logical) pixels.
struct ScreenArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<bool> is_maximized() const = 0;
  // Whether the window is off the screen and another window has taken the keyboard focus, as the
  // display server sees it (the toolkit's own flags change as soon as a hide is asked for). Safe
  // to call from any thread.
  virtual Result<bool> has_left_screen() const {
    auto visible = is_visible();
    if (!visible) return visible;
    return !*visible;
  }

  virtual VoidResult show() = 0;
  virtual VoidResult hide() = 0;
  virtual VoidResult set_focus() = 0;
  virtual VoidResult unminimize() = 0;
  virtual VoidResult minimize() = 0;
  virtual VoidResult toggle_maximize() = 0;
  virtual VoidResult center() = 0;
  virtual VoidResult set_always_on_top(bool enabled) = 0;
  virtual VoidResult set_skip_taskbar(bool skip) = 0;
  // Asks the window to close, exactly as the window manager's close button would.
  virtual VoidResult request_close() = 0;
  virtual VoidResult start_dragging() = 0;

  virtual Result<WindowGeometry> geometry() const = 0;  // outer position, inner size
  virtual VoidResult set_geometry(const WindowGeometry& g) = 0;
  // The work areas (the monitor less panels and docks) of the monitors connected now, the primary
  // one first; empty when the display does not say.
  virtual std::vector<ScreenArea> monitor_work_areas() const { return {}; }
  // The smallest inner size the window may be given.
  virtual WindowGeometry minimum_size() const { return {}; }

  virtual Result<bool> is_decorated() const = 0;
  virtual Result<bool> is_fullscreen() const = 0;
  virtual VoidResult set_maximized(bool maximized) = 0;
  virtual VoidResult set_decorated(bool decorated) = 0;
  virtual VoidResult set_fullscreen(bool fullscreen) = 0;
};

// Window events delivered on the event-loop thread. Shown and Hidden: the window came on the screen
// or left it (the page starts over at the top of its list each time it comes back).
enum class WindowEventKind { CloseRequested, Focused, Blurred, Resized, Moved, Destroyed, Shown, Hidden };

struct WindowEvent {
  WindowEventKind kind;
  // Set by a CloseRequested handler to keep the window open.
  bool* prevent_close = nullptr;
};

}  // namespace quillory
