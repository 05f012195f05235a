#pragma once
// A private X connection for the clipboard threads. XCB reports protocol errors per connection
// (as events or replies), so nothing here touches Xlib's process-wide error handler that GTK uses.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shell/api/result.hpp"

namespace quillory::x11 {

struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;
using XcbEvent = std::unique_ptr<xcb_generic_event_t, XcbFree>;

using SteadyTime = std::chrono::steady_clock::time_point;

// The error text for a display that cannot be reached.
std::string display_error_text(const std::string& display_name);

class XcbConnection {
 public:
  // `display_name` empty: $DISPLAY.
  static Result<std::unique_ptr<XcbConnection>> open(const std::string& display_name);
  ~XcbConnection();
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }

  // Interned once per connection; XCB_ATOM_NONE when the server cannot be asked.
  xcb_atom_t atom(std::string_view name);
  std::string atom_name(xcb_atom_t atom);

  // An unmapped window of our own that receives the given events.
  xcb_window_t create_window(std::uint32_t event_mask);

  // The largest property value we put in one request; bigger values go in INCR chunks.
  std::size_t chunk_bytes() const { return chunk_bytes_; }

  enum class Wait { Event, Timeout, Woken, Broken };
  // The next event, waiting at most until `deadline`. With `wake_fd` >= 0 a readable wake_fd
  // ends the wait early (Woken).
  XcbEvent next_event(SteadyTime deadline, Wait& why, int wake_fd = -1);

 private:
  explicit XcbConnection(xcb_connection_t* c, xcb_window_t root);

  xcb_connection_t* c_;
  xcb_window_t root_;
  std::size_t chunk_bytes_ = 256 * 1024;
  std::mutex atoms_mutex_;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
};

// The event's kind without the "sent by SendEvent" bit.
inline std::uint8_t event_kind(const xcb_generic_event_t* ev) { return ev->response_type & 0x7f; }

}  // namespace quillory::x11
