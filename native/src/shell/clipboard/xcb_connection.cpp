/*
 * Opens a private XCB connection and provides atoms, small helper windows and a wait for events
 * with a deadline. open() finds the screen the display name selects and hands its root window to
 * the constructor, and later windows are created under that root. Failures come back as values: an
 * error Result, XCB_ATOM_NONE, an empty string or a Wait reason. The atom cache has its own mutex,
 * which is not held while the server is asked.
 */
#include "shell/clipboard/xcb_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdlib>

namespace quillory::x11 {

std::string display_error_text(const std::string& display_name) {
  std::string name = display_name;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return "No X display to reach the clipboard: DISPLAY is not set";
    name = env;
  }
  return "Cannot connect to the X display \"" + name + "\" for the clipboard";
}

Result<std::unique_ptr<XcbConnection>> XcbConnection::open(const std::string& display_name) {
  if (display_name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return make_error(display_error_text(display_name));
  }
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_no);
  // xcb_connect reports failure through an error state on a connection object, and that object
  // must be released with xcb_disconnect as well.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return make_error(display_error_text(display_name));
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  // Steps to the screen chosen by the display name: ":0.1" gives screen_no 1 and so one step. The
  // rem test stops the walk if the server has fewer screens.
  for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0 || !it.data) {
    xcb_disconnect(c);
    return make_error(display_error_text(display_name));
  }
  return std::unique_ptr<XcbConnection>(new XcbConnection(c, it.data->root));
}

XcbConnection::XcbConnection(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
  // Leave room for the request header; stay well under what the server takes in one request.
  std::size_t max_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4;
  // The server states its limit in units of four bytes. A limit of 65535 units is 262140 bytes, so
  // the chunk drops from 262144 to 131070.
  if (max_bytes > 1024) chunk_bytes_ = std::min<std::size_t>(chunk_bytes_, max_bytes / 2);
}

XcbConnection::~XcbConnection() { xcb_disconnect(c_); }

xcb_atom_t XcbConnection::atom(std::string_view name) {
  std::string key(name);
  {
    std::lock_guard lock(atoms_mutex_);
    if (auto it = atoms_.find(key); it != atoms_.end()) return it->second;
  }
  // Two threads may ask for the same new name at once; the server gives both the same atom, so
  // storing it twice does no harm.
  auto cookie = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(key.size()), key.data());
  XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c_, cookie, nullptr));
  if (!reply) return XCB_ATOM_NONE;
  std::lock_guard lock(atoms_mutex_);
  atoms_[key] = reply->atom;
  return reply->atom;
}

std::string XcbConnection::atom_name(xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return {};
  XcbReply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

xcb_window_t XcbConnection::create_window(std::uint32_t event_mask) {
  xcb_window_t w = xcb_generate_id(c_);
  std::uint32_t values[] = {event_mask};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
  // Without the flush the request could sit in XCB's output buffer while the caller already waits
  // for events.
  xcb_flush(c_);
  return w;
}

XcbEvent XcbConnection::next_event(SteadyTime deadline, Wait& why, int wake_fd) {
  for (;;) {
    // XCB may already have read events into its own queue, where poll() on the socket would not
    // see them, so the queue is emptied before any wait.
    if (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      why = Wait::Event;
      return XcbEvent(ev);
    }
    if (broken()) {
      why = Wait::Broken;
      return nullptr;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      why = Wait::Timeout;
      return nullptr;
    }
    // Rounded up, so 0.4 ms left waits 1 ms instead of spinning with a timeout of 0. A longer wait
    // is cut to 60 seconds and the loop goes round again.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int timeout = static_cast<int>(std::min<long long>(left, 60'000));
    pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = poll(fds, wake_fd >= 0 ? 2 : 1, timeout);
    // The wake_fd is not read here, so it stays readable until the caller drains it.
    if (n > 0 && wake_fd >= 0 && (fds[1].revents & POLLIN)) {
      why = Wait::Woken;
      return nullptr;
    }
    // While data is still readable the loop continues, so that XCB can take in the last events
    // before the connection counts as broken.
    if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(fds[0].revents & POLLIN)) {
      why = Wait::Broken;
      return nullptr;
    }
  }
}

}  // namespace quillory::x11
