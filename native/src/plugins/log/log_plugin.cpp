/*
 * Turns the page's log requests into lines of the logger behind target_. Both commands pass their
 * records through read_record, which checks level and message and builds the finished line, so a
 * record reaches the logger only after it has been accepted whole. The batch command reads all its
 * records first and writes them in a second pass.
 */
#include "plugins/log/log_plugin.hpp"

#include <vector>

#include "logging/logging.hpp"
#include "shell/api/args.hpp"

namespace quillory {

// Numbers outside 1 to 5 and values that are not integers, such as 3.0 or "3", give nothing; the
// caller words the refusal.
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

namespace {

struct PageRecord {
  spdlog::level::level_enum level;
  std::string line;
};

// One record's arguments as `log` takes them, read with the command's name in its refusals.
Result<PageRecord> read_record(const Args& args) {
  auto level = page_log_level(args.value("level"));
  if (!level) return args.refuse("level", "expected a level from 1 to 5");
  auto message = args.string("message", "expected a string");
  if (!message) return message.failure();
  // The page's text never starts a line of its own in the log.
  std::string line = escape_control_characters(*message);
  // A location of another type is left out rather than refused.
  const Json location = args.value("location");
  // The message "saved" with the location "app.ts:4" becomes "saved (app.ts:4)"; an empty location
  // adds no bare parentheses.
  if (location.is_string() && !location.get_ref<const std::string&>().empty())
    line += " (" + escape_control_characters(location.get_ref<const std::string&>()) + ")";
  return PageRecord{*level, std::move(line)};
}

}  // namespace

void LogPlugin::register_commands(CommandRegistry& registry) {
  registry.add("log", "log", [this](Invocation inv) {
    auto record = read_record(Args(inv, "log"));
    if (!record) return inv.respond(Reply::fail(record.failure()));
    // The line goes in as an argument of "{}", not as the format string, so braces in the page's
    // text are printed as they stand.
    target_.log(record->level, "{}", record->line);
    inv.respond(Reply::null());
  });
  registry.add("log", "log_batch", [this](Invocation inv) {
    const Args args(inv, "log_batch");
    const Json* records = args.find("records");
    if (!records || !records->is_array())
      return inv.respond(Reply::fail(args.refuse("records", "expected an array of log records")));
    std::vector<PageRecord> lines;
    lines.reserve(records->size());
    for (const Json& each : *records) {
      if (!each.is_object())
        return inv.respond(Reply::fail(args.refuse("records", "expected an array of log records")));
      auto record = read_record(Args(each, "log_batch"));
      // Returning here drops the records collected so far, none of which has been logged yet.
      if (!record) return inv.respond(Reply::fail(record.failure()));
      lines.push_back(std::move(*record));
    }
    for (const PageRecord& record : lines) target_.log(record.level, "{}", record.line);
    inv.respond(Reply::null());
  });
}

}  // namespace quillory
