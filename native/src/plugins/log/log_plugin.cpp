#include "plugins/log/log_plugin.hpp"

namespace quillory {

std::optional<spdlog::level::level_enum> page_log_level(const Json& level) {
  if (!level.is_number_integer()) return std::nullopt;
  switch (level.get<int>()) {
    case 1: return spdlog::level::trace;
    case 2: return spdlog::level::debug;
    case 3: return spdlog::level::info;
    case 4: return spdlog::level::warn;
    case 5: return spdlog::level::err;
    default: return std::nullopt;
  }
}

void LogPlugin::register_commands(CommandRegistry& registry) {
  registry.add("log", "log", [this](Invocation inv) {
    const auto& a = inv.args;
    auto level = page_log_level(a.value("level", Json()));
    if (!level) return inv.respond(Reply::fail(invalid_args_text("level", "log", "expected a level from 1 to 5")));
    auto message = a.find("message");
    if (message == a.end() || !message->is_string())
      return inv.respond(Reply::fail(invalid_args_text("message", "log", "expected a string")));
    auto location = a.find("location");
    if (location != a.end() && location->is_string() && !location->get_ref<const std::string&>().empty())
      target_.log(*level, "{} ({})", message->get_ref<const std::string&>(), location->get_ref<const std::string&>());
    else
      target_.log(*level, "{}", message->get_ref<const std::string&>());
    inv.respond(Reply::null());
  });
}

}  // namespace quillory
