// The forward of a launch that only reaches the running program: on the session bus alone, before
// the context, the toolkit, the display and the web process would start for nothing.
#include <gio/gio.h>

#include <unistd.h>

#include <cstdio>

#include "shell/api/early_forward.hpp"

namespace quillory {

namespace {

bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

void forward_to_running_instance(const std::string& identifier, int argc, char** argv) {
  if (!g_application_id_is_valid(identifier.c_str())) return;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  const bool running = name_has_owner(bus, identifier);
  g_object_unref(bus);
  if (!running) return;
  // A launcher never becomes the program itself: it only hands the command line over, as the
  // toolkit's own second launch does, and the running program answers it.
  GApplication* launcher =
      g_application_new(identifier.c_str(),
                        static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_IS_LAUNCHER));
  if (!g_application_register(launcher, nullptr, &error) || !g_application_get_is_remote(launcher)) {
    g_clear_error(&error);
    g_object_unref(launcher);
    return;
  }
  const int code = g_application_run(launcher, argc, argv);
  g_object_unref(launcher);
  // Nothing of this launch needs tearing down: the running program has answered. The static
  // destructors of the libraries and the bus threads' ends would add a tenth of a second.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace quillory
