#include "shell/wayland/wayland_connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "manifest/build_kind.hpp"

namespace quillory {

bool wayland_session() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return name && *name;
}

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
  static_cast<WaylandConnection*>(self)->globals_[interface] = WaylandGlobal{name, version};
}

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
  c->display_ = wl_display_connect(nullptr);
  if (!c->display_)
    return make_error(std::string("cannot connect to the Wayland compositor \"") + name +
                      "\": " + std::strerror(errno));
  static const wl_registry_listener listener = {&WaylandConnection::on_global, &WaylandConnection::on_global_remove};
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &listener, c.get());
  if (auto r = c->roundtrip(); !r) return make_error(r.error());
  return c;
}

WaylandConnection::~WaylandConnection() {
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
}

std::uint32_t WaylandConnection::version_of(const std::string& interface) const {
  auto it = globals_.find(interface);
  return it == globals_.end() ? 0 : it->second.version;
}

void* WaylandConnection::bind(const wl_interface* interface, std::uint32_t max_version) const {
  auto it = globals_.find(interface->name);
  if (it == globals_.end()) return nullptr;
  std::uint32_t version = std::min({it->second.version, max_version, static_cast<std::uint32_t>(interface->version)});
  return wl_registry_bind(registry_, it->second.name, interface, version);
}

VoidResult WaylandConnection::roundtrip() const {
  if (wl_display_roundtrip(display_) >= 0) return {};
  int code = wl_display_get_error(display_);
  const wl_interface* interface = nullptr;
  std::uint32_t id = 0;
  std::uint32_t protocol_code = wl_display_get_protocol_error(display_, &interface, &id);
  if (code == EPROTO && interface)
    return make_error(std::string("the compositor ended the connection with error ") + std::to_string(protocol_code) +
                      " of " + interface->name);
  return make_error(std::string("the connection to the compositor was lost: ") + std::strerror(code));
}

}  // namespace quillory
