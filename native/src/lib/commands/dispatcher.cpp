/*
 * Maps command names sent by the page to small bodies that read the arguments, run the work and
 * turn its result into a Reply. invoke_handler looks the name up in one fixed table and hands the
 * body the app, the invocation and the CommandServices that supply work done elsewhere. Some
 * bodies answer before they return, while others keep the responder and answer later from a
 * callback or a main-loop task.
 */
#include "lib/commands/dispatcher.hpp"

#include <map>

#include "lib/commands/app_commands.hpp"
#include "lib/tray.hpp"
#include "lib/window_visibility.hpp"
#include "plugins/store/store_service.hpp"
#include "shell/api/args.hpp"

namespace quillory {

namespace {

using Body = std::function<void(AppHandle&, Invocation&, const CommandServices&)>;

void reply(Invocation& inv, Reply r) { inv.respond(std::move(r)); }

// Built on the first call and constant afterwards, so lookups need no lock of their own. The map's
// ordering by key is also what gives own_command_names its name order.
const std::map<std::string, Body>& table() {
  static const std::map<std::string, Body> t = {
      {"show_app",
       [](AppHandle& app, Invocation& inv, const CommandServices&) { reply(inv, Reply::from(show_app(app))); }},
      {"hide_app", [](AppHandle& app, Invocation& inv,
                      const CommandServices& s) { reply(inv, Reply::from(hide_app(app, s.start_worker))); }},
      {"exit_app",
       [](AppHandle& app, Invocation& inv, const CommandServices&) { reply(inv, Reply::from(exit_app(app))); }},
      {"hide_and_paste", [](AppHandle& app, Invocation& inv,
                            const CommandServices& s) { reply(inv, Reply::from(s.hide_and_paste(app))); }},
      {"set_stay_on_top",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         auto enabled = Args(inv).boolean("enabled");
         // An argument that cannot be read is answered with its own failure text, and the command
         // does not run; the other bodies with arguments follow the same pattern.
         if (!enabled) return reply(inv, Reply::fail(enabled.failure()));
         reply(inv, Reply::from(set_stay_on_top(app, *enabled)));
       }},
      {"set_dock_icon_visibility",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         auto hidden = Args(inv).boolean("hidden");
         if (!hidden) return reply(inv, Reply::fail(hidden.failure()));
         reply(inv, Reply::from(set_dock_icon_visibility(app, *hidden)));
       }},
      {"update_tray_language",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         auto language = Args(inv).string("language");
         if (!language) return reply(inv, Reply::fail(language.failure()));
         reply(inv, Reply::from(update_tray_language(app, *language)));
       }},
      {"set_polling_interval",
       [](AppHandle& app, Invocation& inv, const CommandServices& s) {
         auto interval = Args(inv).u64("intervalMs");
         if (!interval) return reply(inv, Reply::fail(interval.failure()));
         reply(inv, Reply::from(s.set_polling_interval(app, *interval)));
       }},
      {"save_png_image_file",
       [](AppHandle& app, Invocation& inv, const CommandServices& s) {
         // The page sends the PNG as the request's bytes; an array of byte values still works.
         Args args(inv);
         args.named_beside_body();
         auto name = args.string("defaultFilename");
         if (!name) return reply(inv, Reply::fail(name.failure()));
         auto bytes = args.body_or_byte_array("pngBytes");
         if (!bytes) return reply(inv, Reply::fail(bytes.failure()));
         // The answer comes only when the dialog and the write are over, possibly on another
         // thread, so the callback holds its own copy of the responder instead of a reference to
         // inv. A cancelled dialog arrives as a successful false, not as a failure.
         s.save_png_image_file(app, std::move(*name), std::move(*bytes),
                               [respond = inv.respond](Result<bool> r) { respond(Reply::from(r)); });
       }},
      {"check_accessibility_permissions",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         reply(inv, Reply::from(check_accessibility_permissions(app)));
       }},
      {"request_accessibility_permissions",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         reply(inv, Reply::from(request_accessibility_permissions(app)));
       }},
      {"handle_tray_toggle_window",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         reply(inv, Reply::from(handle_tray_toggle_window(app)));
       }},
      {"tray_clear_history", [](AppHandle& app, Invocation& inv,
                                const CommandServices&) { reply(inv, Reply::from(tray_clear_history(app))); }},
      {"tray_quit_app",
       [](AppHandle& app, Invocation& inv, const CommandServices&) { reply(inv, Reply::from(tray_quit_app(app))); }},
      {"take_pending_deep_links",
       [](AppHandle&, Invocation& inv, const CommandServices& s) {
         reply(inv, Reply::json(Json(s.take_pending_deep_links())));
       }},
      {"take_store_set_asides",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         // The store files that could not be read and were kept aside, for the page to tell the person.
         Json files = Json::array();
         // Without a store service the page still gets both fields: an empty folder and an empty
         // list.
         auto store = app.state<StoreService>();
         if (store)
           for (const auto& a : store->take_set_asides())
             files.push_back({{"file", a.file}, {"movedTo", a.moved_to}, {"reason", a.reason}});
         reply(inv, Reply::json({{"folder", store ? store->dir().string() : std::string()}, {"files", files}}));
       }},
      // The two macOS-only commands run as tasks after the dispatch and take their arguments there.
      {"open_auth_session",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         // The invocation moves into the task because the caller's reference may not outlive the
         // dispatch. The lambda is mutable since Args and reply work on its inv as a non-const
         // object.
         app.run_on_main([inv = std::move(inv)]() mutable {
           Args args(inv);
           auto url = args.string("url");
           // Arguments are checked first, in this order, so a call without a usable url gets that
           // argument's error and not the macOS-only text.
           if (!url) return reply(inv, Reply::fail(url.failure()));
           auto scheme = args.string("callbackScheme");
           if (!scheme) return reply(inv, Reply::fail(scheme.failure()));
           reply(inv, Reply::fail(kAuthSessionMacOnly));
         });
       }},
      {"native_sign_in_with_apple",
       [](AppHandle& app, Invocation& inv, const CommandServices&) {
         // No argument is read here, so a copy of the responder is enough and inv stays with the
         // caller.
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

// Unknown names return false before anything is answered. For a known name the result is true even
// when the command failed, because the failure has gone to the page as a Reply.
bool invoke_handler(AppHandle& app, Invocation& inv, const CommandServices& services) {
  const auto& t = table();
  auto it = t.find(inv.command);
  if (it == t.end()) return false;
  Responder respond = inv.respond;  // the body may move the invocation away
  try {
    // The catch covers only what the body does before it returns. Work handed to run_on_main or to
    // a save callback runs outside it and has to answer for itself.
    it->second(app, inv, services);
  } catch (const std::exception& e) {
    // The page waits for an answer; a body that throws still gives one (a lock it held is marked failed).
    respond(Reply::fail("Command " + it->first + " failed: " + e.what()));
  }
  return true;
}

}  // namespace quillory
