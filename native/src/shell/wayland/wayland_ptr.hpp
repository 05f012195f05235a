#pragma once
// RAII for Wayland proxies and connections, as common/glib_ptr.hpp is for GLib's objects: each
// holder sends its proxy's destroy request (or frees a proxy whose interface has none) when it
// goes. It lives with the shell's Wayland code, the only code that sees libwayland.
#include <wayland-client.h>

#include <cstdint>
#include <memory>

namespace quillory {

template <auto Destroy>
struct WaylandDestroy {
  template <class T>
  void operator()(T* proxy) const {
    if (proxy) Destroy(proxy);
  }
};
// A proxy of type T, ended by Destroy: the protocol's generated *_destroy function. Those are
// static, so a holder of this kind is for a source file's own types; a header names the libwayland
// ones below.
template <class T, auto Destroy>
using WaylandPtr = std::unique_ptr<T, WaylandDestroy<Destroy>>;

// A proxy of an interface without a destroy request, freed on our side alone.
template <class T>
void free_proxy(T* proxy) {
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(proxy));
}
// A proxy held by its generic type, whose destroy request goes by its opcode.
template <std::uint32_t Opcode>
void send_destroy(wl_proxy* proxy) {
  wl_proxy_marshal_flags(proxy, Opcode, nullptr, wl_proxy_get_version(proxy), WL_MARSHAL_FLAG_DESTROY);
}
template <std::uint32_t Opcode>
using WlProxyPtr = WaylandPtr<wl_proxy, send_destroy<Opcode>>;

struct WlDisplayDisconnect {
  void operator()(wl_display* d) const {
    if (d) wl_display_disconnect(d);
  }
};
using WlDisplayPtr = std::unique_ptr<wl_display, WlDisplayDisconnect>;
using WlRegistryPtr = WaylandPtr<wl_registry, free_proxy<wl_registry>>;
using WlCallbackPtr = WaylandPtr<wl_callback, free_proxy<wl_callback>>;

}  // namespace quillory
