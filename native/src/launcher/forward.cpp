// The forward of a launch that only reaches the running program: one call on the session bus, the
// one the toolkit's own second launch makes (org.gtk.Application.CommandLine), before the program's
// libraries, its context, the display and the web process would start for nothing.
#include "launcher/forward.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "common/glib_ptr.hpp"

namespace quillory {

namespace {

// Where the running program may print to this launch. Nothing is exported there: the program
// prints nothing for a forwarded command line.
constexpr const char* kCommandLinePath = "/org/gtk/Application/CommandLine";

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};

// The object path the toolkit's application class exports for an application id.
std::string application_object_path(const std::string& identifier) {
  std::string path = "/" + identifier;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

}  // namespace

void forward_to_running_instance(const std::string& identifier, int argc, char** argv) {
  if (!g_application_id_is_valid(identifier.c_str())) return;
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  GErrorPtr no_bus(error);
  if (!bus) return;

  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_BYTESTRING_ARRAY);
  for (int i = 0; i < argc; ++i) g_variant_builder_add_value(&args, g_variant_new_bytestring(argv[i]));
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
  GCharPtr cwd(g_get_current_dir());
  g_variant_builder_add(&platform, "{sv}", "cwd", g_variant_new_bytestring(cwd.get()));

  // Without a program on the bus the call fails at once (the bus starts none for it): an ordinary
  // start follows. Once delivered, the program's answer is waited for as the toolkit waits.
  error = nullptr;
  std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
      bus.get(), identifier.c_str(), application_object_path(identifier).c_str(), "org.gtk.Application", "CommandLine",
      g_variant_new("(o@aay@a{sv})", kCommandLinePath, g_variant_builder_end(&args), g_variant_builder_end(&platform)),
      G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr, &error));
  GErrorPtr failed(error);
  if (!reply) return;
  int code = 0;
  g_variant_get(reply.get(), "(i)", &code);
  // Nothing of this launch needs tearing down: the running program has answered. The bus thread's
  // end and the libraries' destructors would only add to the key binding's time.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace quillory
