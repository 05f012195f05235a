/*
 * Connects to the compositor, collects the globals it announces in a map keyed by interface name,
 * and answers version queries and binds from that map. The registry callbacks fill the map only
 * while events are dispatched, which happens in roundtrip(); open() makes one such trip, so a
 * returned connection already knows its globals. When the wait breaks off on a connection error,
 * failure() turns the display's error state into text.
 */
#include "shell/wayland/wayland_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "manifest/build_kind.hpp"

namespace quillory {

// Names are compared whole and untrimmed: "a,b" hides a and b, while "a, b" hides a and " b" with
// its space. Outside test builds the variable has no effect.
bool wayland_global_hidden(const std::string& interface) {
  if (!build::test_build) return false;
  const char* list = std::getenv("QUILLORY_TEST_WAYLAND_WITHOUT");
  if (!list) return false;
  std::istringstream names(list);
  for (std::string name; std::getline(names, name, ',');)
    if (name == interface) return true;
  return false;
}

void WaylandConnection::on_global(void* self, wl_registry*, std::uint32_t name, const char* interface,
                                  std::uint32_t version) {
  if (wayland_global_hidden(interface)) return;
  // One entry is kept per interface, so when several globals share one, the last announced
  // replaces the others.
  static_cast<WaylandConnection*>(self)->globals_[interface] = WaylandGlobal{name, version};
}

// A removal carries only the global's number, hence the search by value. A number whose entry was
// replaced by a later global matches nothing and changes nothing.
void WaylandConnection::on_global_remove(void* self, wl_registry*, std::uint32_t name) {
  auto& globals = static_cast<WaylandConnection*>(self)->globals_;
  for (auto it = globals.begin(); it != globals.end(); ++it)
    if (it->second.name == name) {
      globals.erase(it);
      return;
    }
}

Result<std::unique_ptr<WaylandConnection>> WaylandConnection::open() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return make_error("WAYLAND_DISPLAY is not set");
  std::unique_ptr<WaylandConnection> c(new WaylandConnection());
  c->display_.reset(wl_display_connect(nullptr));
  if (!c->display_)
    return make_error(std::string("cannot connect to the Wayland compositor \"") + name +
                      "\": " + std::strerror(errno));
  // libwayland keeps the pointer to the listener rather than a copy, so it has to be static.
  static const wl_registry_listener listener = {&WaylandConnection::on_global, &WaylandConnection::on_global_remove};
  c->registry_.reset(wl_display_get_registry(c->display_.get()));
  wl_registry_add_listener(c->registry_.get(), &listener, c.get());
  if (auto r = c->roundtrip(); !r) return make_error(r.error());
  return c;
}

std::uint32_t WaylandConnection::version_of(const std::string& interface) const {
  auto it = globals_.find(interface);
  return it == globals_.end() ? 0 : it->second.version;
}

// Takes the lowest of three versions: with 7 offered, 4 asked for and 5 in the interface
// description, it binds 4. The new proxy belongs to the caller.
void* WaylandConnection::bind(const wl_interface* interface, std::uint32_t max_version) const {
  auto it = globals_.find(interface->name);
  if (it == globals_.end()) return nullptr;
  std::uint32_t version = std::min({it->second.version, max_version, static_cast<std::uint32_t>(interface->version)});
  return wl_registry_bind(registry_.get(), it->second.name, interface, version);
}

// Interface and protocol code mean something only after EPROTO. Otherwise the display's error is
// used, or errno when that is 0, so call this before anything can overwrite errno.
VoidResult WaylandConnection::failure() const {
  int code = wl_display_get_error(display_.get());
  const wl_interface* interface = nullptr;
  std::uint32_t id = 0;
  std::uint32_t protocol_code = wl_display_get_protocol_error(display_.get(), &interface, &id);
  if (code == EPROTO && interface)
    return make_error(std::string("the compositor ended the connection with error ") + std::to_string(protocol_code) +
                      " of " + interface->name);
  return make_error(std::string("the connection to the compositor was lost: ") + std::strerror(code ? code : errno));
}

// wl_display_roundtrip with a time limit: the same sync request and dispatch, reading the socket
// only while poll says it has something, so a compositor that stops answering costs the limit.
VoidResult WaylandConnection::roundtrip(std::chrono::milliseconds limit) const {
  static const wl_callback_listener done_listener = {
      [](void* done, wl_callback*, std::uint32_t) { *static_cast<bool*>(done) = true; }};
  bool done = false;
  // Declared after `done`, so it is destroyed first and no late callback can write to a variable
  // that is gone.
  const WlCallbackPtr sync(wl_display_sync(display_.get()));
  if (!sync) return failure();
  wl_callback_add_listener(sync.get(), &done_listener, &done);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int fd = wl_display_get_fd(display_.get());
  while (!done) {
    // Nonzero means events are already queued. They are dispatched before any waiting, since the
    // awaited answer may be among them. Once this returns 0, each path must either read or cancel.
    if (wl_display_prepare_read(display_.get()) != 0) {
      if (wl_display_dispatch_pending(display_.get()) < 0) break;
      continue;
    }
    const int flushed = wl_display_flush(display_.get());
    if (flushed < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display_.get());
      break;
    }
    // EAGAIN from the flush means the socket is full, so the wait also ends when it can take more
    // and the next turn flushes the rest.
    pollfd p{fd, static_cast<short>(flushed < 0 ? POLLIN | POLLOUT : POLLIN), 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The deadline is fixed before the loop, so interruptions and unrelated events do not extend
    // it. Less than a whole millisecond left counts as timed out.
    int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    const int poll_error = errno;
    if (ready < 0 && poll_error == EINTR) {
      wl_display_cancel_read(display_.get());
      continue;
    }
    if (ready <= 0) {
      wl_display_cancel_read(display_.get());
      if (ready == 0)
        return make_error("the compositor did not answer within " + std::to_string(limit.count()) + " ms");
      return make_error(std::string("cannot wait for the compositor: ") + std::strerror(poll_error));
    }
    // Errors and hang-ups are read too, so that libwayland records the loss for failure() to
    // report.
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      if (wl_display_read_events(display_.get()) < 0) break;
    } else {
      wl_display_cancel_read(display_.get());
    }
    if (wl_display_dispatch_pending(display_.get()) < 0) break;
  }
  if (!done) return failure();
  return {};
}

}  // namespace quillory
