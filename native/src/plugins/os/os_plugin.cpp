/*
 * Answers the page with a fixed platform name and with the host name, or null where none can be
 * read.
 */
#include "plugins/os/os_plugin.hpp"

#include <limits.h>
#include <unistd.h>

namespace quillory {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer's last byte is withheld, so the text stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void OsPlugin::register_commands(CommandRegistry& registry) {
  registry.add("os", "platform", [](Invocation inv) { inv.respond(Reply::json("linux")); });
  registry.add("os", "hostname", [](Invocation inv) {
    std::string name = host_name();
    inv.respond(name.empty() ? Reply::null() : Reply::json(name));
  });
}

}  // namespace quillory
