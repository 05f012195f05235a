// The forward of a launch that only reaches the running program: on the session bus alone, before
// the context, the toolkit, the display and the web process would start for nothing.
#include <gio/gio.h>

#include <unistd.h>

#include <cstdio>

#include "common/glib_ptr.hpp"
#include "shell/api/early_forward.hpp"

namespace quillory {

namespace {

bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  GErrorPtr failed(error);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

void forward_to_running_instance(const std::string& identifier, int argc, char** argv) {
  if (!g_application_id_is_valid(identifier.c_str())) return;
  GError* error = nullptr;
  {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    GErrorPtr failed(error);
    if (!bus || !name_has_owner(bus.get(), identifier)) return;
  }
  int code = 0;
  {
    // A launcher never becomes the program itself: it only hands the command line over, as the
    // toolkit's own second launch does, and the running program answers it.
    GObjectPtr<GApplication> launcher(g_application_new(
        identifier.c_str(),
        static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_IS_LAUNCHER)));
    error = nullptr;
    const bool registered = g_application_register(launcher.get(), nullptr, &error);
    GErrorPtr failed(error);
    if (!registered || !g_application_get_is_remote(launcher.get())) return;
    code = g_application_run(launcher.get(), argc, argv);
  }
  // Nothing of this launch needs tearing down: the running program has answered. The static
  // destructors of the libraries and the bus threads' ends would add a tenth of a second.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace quillory
