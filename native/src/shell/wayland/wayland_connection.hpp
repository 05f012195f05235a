#pragma once
// A short-lived connection of our own to the session's Wayland compositor (the windows themselves
// live on XWayland), with the globals it offers. One per operation, on the calling thread (the paste's
// virtual keyboard keeps one for the program's life, its users taking turns).
#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "shell/api/result.hpp"
#include "shell/wayland/session.hpp"
#include "shell/wayland/wayland_ptr.hpp"

namespace quillory {

// Test builds only: QUILLORY_TEST_WAYLAND_WITHOUT lists interface names (comma-separated) that the
// program acts as if the compositor did not offer, to see what it does on a compositor without them.
bool wayland_global_hidden(const std::string& interface);

struct WaylandGlobal {
  std::uint32_t name = 0;
  std::uint32_t version = 0;
};

// How long one round trip may take before the compositor counts as not answering.
inline constexpr std::chrono::milliseconds kRoundtripLimit{2000};

class WaylandConnection {
 public:
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  wl_display* display() const { return display_.get(); }
  bool offers(const std::string& interface) const { return globals_.count(interface) != 0; }
  std::uint32_t version_of(const std::string& interface) const;
  // Binds the global at the highest version both sides know, nullptr when it is not offered.
  void* bind(const wl_interface* interface, std::uint32_t max_version) const;
  // Sends what is queued and waits until the compositor has handled it; an error text after a
  // protocol error, a lost connection, or when the compositor has not answered within the limit.
  VoidResult roundtrip(std::chrono::milliseconds limit = kRoundtripLimit) const;

  static Result<std::unique_ptr<WaylandConnection>> open();

 private:
  WaylandConnection() = default;
  static void on_global(void* self, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version);
  static void on_global_remove(void* self, wl_registry*, std::uint32_t name);
  VoidResult failure() const;

  // The registry goes before its connection.
  WlDisplayPtr display_;
  WlRegistryPtr registry_;
  std::map<std::string, WaylandGlobal> globals_;
};

}  // namespace quillory
