#include "plugins/log/log_plugin.hpp"

#include "shell/api/args.hpp"

namespace quillory {

std::optional<spdlog::level::level_enum> page_log_level(const Json& level) {
  if (!level.is_number_integer()) return std::nullopt;
  switch (level.get<int>()) {
    case 1:
      return spdlog::level::trace;
    case 2:
      return spdlog::level::debug;
    case 3:
      return spdlog::level::info;
    case 4:
      return spdlog::level::warn;
    case 5:
      return spdlog::level::err;
    default:
      return std::nullopt;
  }
}

void LogPlugin::register_commands(CommandRegistry& registry) {
  registry.add("log", "log", [this](Invocation inv) {
    const Args args(inv, "log");
    auto level = page_log_level(args.value("level"));
    if (!level) return inv.respond(Reply::fail(args.refuse("level", "expected a level from 1 to 5")));
    auto message = args.string("message", "expected a string");
    if (!message) return inv.respond(Reply::fail(message.failure()));
    // A location of another type is left out rather than refused.
    const Json location = args.value("location");
    if (location.is_string() && !location.get_ref<const std::string&>().empty())
      target_.log(*level, "{} ({})", *message, location.get_ref<const std::string&>());
    else
      target_.log(*level, "{}", *message);
    inv.respond(Reply::null());
  });
}

}  // namespace quillory
