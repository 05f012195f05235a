#include "lib/commands/dispatcher.hpp"

#include <map>

#include "lib/commands/app_commands.hpp"
#include "lib/tray.hpp"
#include "lib/window_visibility.hpp"
#include "plugins/store/store_service.hpp"

namespace quillory {

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

// Takes arguments by key with the rejection texts the page expects.
class Args {
 public:
  // `named_with_body`: a command whose bytes travel as the body keeps its other arguments in the
  // request's argument header, so they are read from there instead of being refused.
  explicit Args(const Invocation& inv, bool named_with_body = false) : inv_(inv), named_with_body_(named_with_body) {}

  // The body of a bytes request, else the key's array of byte values.
  Result<Bytes> body_or_byte_array(const std::string& key) const {
    if (inv_.has_body) return inv_.body;
    return byte_array(key);
  }

  Result<bool> boolean(const std::string& key) const {
    auto v = raw(key);
    if (!v) return make_error(v.error());
    if (!(*v)->is_boolean()) return type_error(key, **v, "a boolean");
    return (*v)->get<bool>();
  }

  Result<std::string> string(const std::string& key) const {
    auto v = raw(key);
    if (!v) return make_error(v.error());
    if (!(*v)->is_string()) return type_error(key, **v, "a string");
    return (*v)->get<std::string>();
  }

  Result<std::uint64_t> u64(const std::string& key) const {
    auto v = raw(key);
    if (!v) return make_error(v.error());
    const Json& j = **v;
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer()) {
      if (j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
      return value_error(key, j, "u64");
    }
    return type_error(key, j, "u64");
  }

  Result<Bytes> byte_array(const std::string& key) const {
    auto v = raw(key);
    if (!v) return make_error(v.error());
    const Json& j = **v;
    if (!j.is_array()) return type_error(key, j, "a sequence");
    Bytes out;
    out.reserve(j.size());
    for (const Json& e : j) {
      bool in_range = e.is_number_unsigned()
                          ? e.get<std::uint64_t>() <= 255
                          : e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 255;
      if (in_range) {
        out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
      } else if (e.is_number_integer()) {
        return value_error(key, e, "u8");
      } else {
        return type_error(key, e, "u8");
      }
    }
    return out;
  }

 private:
  Result<const Json*> raw(const std::string& key) const {
    const std::string& cmd = inv_.command;
    if (inv_.has_body && !named_with_body_)
      return make_error(invalid_args_text(
          key, cmd, "command " + cmd + " expected a value for key " + key + " but the IPC call used a bytes payload"));
    auto it = inv_.args.find(key);
    if (!inv_.args.is_object() || it == inv_.args.end())
      return make_error(invalid_args_text(key, cmd, "command " + cmd + " missing required key " + key));
    return &*it;
  }
  Error type_error(const std::string& key, const Json& v, const char* expected) const {
    return make_error(invalid_args_text(key, inv_.command, "invalid type: " + describe_unexpected(v) + ", expected " + expected));
  }
  Error value_error(const std::string& key, const Json& v, const char* expected) const {
    return make_error(invalid_args_text(key, inv_.command, "invalid value: " + describe_unexpected(v) + ", expected " + expected));
  }

  const Invocation& inv_;
  bool named_with_body_;
};

Reply answer(const VoidResult& r) { return r ? Reply::null() : Reply::fail(r.error()); }

std::string not_wired(const std::string& command) { return "The " + command + " service is not available"; }

using Body = std::function<void(AppHandle&, Invocation&, const CommandServices&)>;

void reply(Invocation& inv, Reply r) { inv.respond(std::move(r)); }

const std::map<std::string, Body>& table() {
  static const std::map<std::string, Body> t = {
      {"show_app", [](AppHandle& app, Invocation& inv, const CommandServices&) { reply(inv, answer(show_app(app))); }},
      {"hide_app",
       [](AppHandle& app, Invocation& inv, const CommandServices& s) {
         reply(inv, answer(hide_app(app, s.start_worker ? s.start_worker : WorkerStarter(start_detached_worker))));
       }},
      {"exit_app", [](AppHandle& app, Invocation& inv, const CommandServices&) { reply(inv, answer(exit_app(app))); }},
      {"hide_and_paste",
       [](AppHandle& app, Invocation& inv, const CommandServices& s) {
         if (!s.hide_and_paste) return reply(inv, Reply::fail(not_wired(inv.command)));
         reply(inv, answer(s.hide_and_paste(app)));
       }},
      {"set_stay_on_top",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         auto enabled = Args(inv).boolean("enabled");
         if (!enabled) return reply(inv, Reply::fail(enabled.error()));
         reply(inv, answer(set_stay_on_top(app, *enabled)));
       }},
      {"set_dock_icon_visibility",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         auto hidden = Args(inv).boolean("hidden");
         if (!hidden) return reply(inv, Reply::fail(hidden.error()));
         reply(inv, answer(set_dock_icon_visibility(app, *hidden)));
       }},
      {"update_tray_language",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         auto language = Args(inv).string("language");
         if (!language) return reply(inv, Reply::fail(language.error()));
         reply(inv, answer(update_tray_language(app, *language)));
       }},
      {"set_polling_interval",
       [](AppHandle& app, Invocation& inv, const CommandServices& s) {
         auto interval = Args(inv).u64("intervalMs");
         if (!interval) return reply(inv, Reply::fail(interval.error()));
         if (!s.set_polling_interval) return reply(inv, Reply::fail(not_wired(inv.command)));
         reply(inv, answer(s.set_polling_interval(app, *interval)));
       }},
      {"save_png_image_file",
       [](AppHandle& app, Invocation& inv, const CommandServices& s) {
         // The page sends the PNG as the request's bytes; an array of byte values still works.
         Args args(inv, true);
         auto name = args.string("defaultFilename");
         if (!name) return reply(inv, Reply::fail(name.error()));
         auto bytes = args.body_or_byte_array("pngBytes");
         if (!bytes) return reply(inv, Reply::fail(bytes.error()));
         if (!s.save_png_image_file) return reply(inv, Reply::fail(not_wired(inv.command)));
         s.save_png_image_file(app, std::move(*name), std::move(*bytes), [respond = inv.respond](Result<bool> r) {
           respond(r ? Reply::json(*r) : Reply::fail(r.error()));
         });
       }},
      {"check_accessibility_permissions",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         reply(inv, answer(check_accessibility_permissions(app)));
       }},
      {"request_accessibility_permissions",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         reply(inv, answer(request_accessibility_permissions(app)));
       }},
      {"handle_tray_toggle_window",
       [](AppHandle& app, Invocation& inv, const CommandServices&) { reply(inv, answer(handle_tray_toggle_window(app))); }},
      {"tray_clear_history",
       [](AppHandle& app, Invocation& inv, const CommandServices&) { reply(inv, answer(tray_clear_history(app))); }},
      {"tray_quit_app",
       [](AppHandle& app, Invocation& inv, const CommandServices&) { reply(inv, answer(tray_quit_app(app))); }},
      {"take_pending_deep_links",
       [](AppHandle&, Invocation& inv, const CommandServices& s) {
         if (!s.take_pending_deep_links) return reply(inv, Reply::fail(not_wired(inv.command)));
         reply(inv, Reply::json(Json(s.take_pending_deep_links())));
       }},
      {"take_store_set_asides",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         // The store files that could not be read and were kept aside, for the page to tell the person.
         Json files = Json::array();
         auto store = app.state<StoreService>();
         if (store)
           for (const auto& a : store->take_set_asides())
             files.push_back({{"file", a.file}, {"movedTo", a.moved_to}, {"reason", a.reason}});
         reply(inv, Reply::json({{"folder", store ? store->dir().string() : std::string()}, {"files", files}}));
       }},
      // The two macOS-only commands run as tasks after the dispatch and take their arguments there.
      {"open_auth_session",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         app.run_on_main([inv = std::move(inv)]() mutable {
           Args args(inv);
           auto url = args.string("url");
           if (!url) return reply(inv, Reply::fail(url.error()));
           auto scheme = args.string("callbackScheme");
           if (!scheme) return reply(inv, Reply::fail(scheme.error()));
           reply(inv, Reply::fail(kAuthSessionMacOnly));
         });
       }},
      {"native_sign_in_with_apple",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         app.run_on_main([respond = inv.respond] { respond(Reply::fail(kAppleSignInMacOnly)); });
       }},
  };
  return t;
}

}  // namespace

std::vector<std::string> own_command_names() {
  std::vector<std::string> names;
  for (const auto& [name, body] : table()) names.push_back(name);
  return names;
}

bool invoke_handler(AppHandle& app, Invocation& inv, const CommandServices& services) {
  const auto& t = table();
  auto it = t.find(inv.command);
  if (it == t.end()) return false;
  Responder respond = inv.respond;  // the body may move the invocation away
  try {
    it->second(app, inv, services);
  } catch (const std::exception& e) {
    // The page waits for an answer; a body that throws still gives one (a lock it held is marked failed).
    respond(Reply::fail("Command " + it->first + " failed: " + e.what()));
  }
  return true;
}

}  // namespace quillory
