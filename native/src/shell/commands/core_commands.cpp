/*
 * Registers the app, event and window commands a page can call. Each is a small adapter in the
 * router that reads its arguments, asks the app, the event bus or a window, and sends one reply.
 * Window commands share a wrapper that finds the window first, and simple app queries share one
 * that replies with a function's result. The handlers keep references to the app, the bus and the
 * context, so these must live as long as the router can dispatch.
 */
#include "shell/commands/core_commands.hpp"

#include "shell/api/args.hpp"
#include "shell/bundle_marker.hpp"

namespace quillory {

namespace {

// The window named by `label`, the caller's own without one.
std::string window_label_arg(const Invocation& inv) {
  // A label that cannot be read as a string counts as no label: the command then acts on the
  // caller's window instead of failing.
  auto label = Args(inv).string("label", "expected a string");
  return label ? std::move(*label) : inv.window_label;
}

// Window commands: look up the window named by `label` (the caller's own by default).
void add_window(CommandRouter& router, AppHandle& app, const std::string& name,
                std::function<Reply(Window&, const Invocation&)> body) {
  // The window is looked up at each call, not at registration, so commands can be registered
  // before any window exists.
  router.add("window", name, [&app, body = std::move(body)](Invocation inv) {
    auto win = app.get_window(window_label_arg(inv));
    if (!win) {
      inv.respond(Reply::fail("window not found"));
      return;
    }
    inv.respond(body(*win, inv));
  });
}

}  // namespace

// The match is exact and case-sensitive: "DEB" gives "DEB", while "deb" or a marker with extra
// characters gives nothing.
std::optional<std::string> bundle_kind(std::string_view marker) {
  for (const char* k : {"DEB", "RPM", "APP", "MSI", "NSS"})
    if (marker == k) return std::string(k);
  return std::nullopt;
}

// Fills the router's map without a lock, so finish this before another thread dispatches commands.
void register_core_commands(CommandRouter& router, AppHandle& app, EventBus& bus, const AppContext& ctx) {
  // Wraps a function that has its answer at once, so that it need not handle the respond step
  // itself.
  auto answer = [&router](const char* module, const char* name, std::function<Reply(const Invocation&)> fn) {
    router.add(module, name, [fn = std::move(fn)](Invocation inv) { inv.respond(fn(inv)); });
  };
  const std::string version = ctx.package.version.to_string();
  // The handler outlives this function, so it takes its own copy of the version text.
  answer("app", "version", [version](const Invocation&) { return Reply::json(version); });
  answer("app", "name", [name = ctx.package.name](const Invocation&) { return Reply::json(name); });
  answer("app", "identifier", [id = ctx.config.identity.identifier](const Invocation&) { return Reply::json(id); });
  answer("app", "framework_version", [](const Invocation&) { return Reply::json("quillory-shell 1.0.0"); });
  answer("app", "bundle_type", [](const Invocation&) {
    auto kind = bundle_type();
    // An unknown installer kind is an ordinary answer, null, and not a failure.
    return kind ? Reply::json(*kind) : Reply::null();
  });
  // 32 x 32 straight RGBA, rows top to bottom.
  answer("app", "default_window_icon", [&ctx](const Invocation&) { return Reply::raw(ctx.default_window_icon); });

  // Events: the page's listeners carry the id of a page-side callback.
  router.add("event", "listen", [&bus](Invocation inv) {
    const Args args(inv, "listen");
    auto event = args.string("event", "expected a string");
    // Each failed check leaves the handler right after its reply, so a bad call is answered once
    // and never reaches the bus.
    if (!event) return inv.respond(Reply::fail(event.failure()));
    auto handler = args.u64("handler", "expected a callback id");
    if (!handler) return inv.respond(Reply::fail(handler.failure()));
    // listen_page() does not check names itself, so malformed ones have to be stopped here.
    if (!is_valid_event_name(*event)) return inv.respond(Reply::fail("invalid event name: " + *event));
    // The label comes from the invocation, not from an argument, so the listener belongs to the
    // calling window and counts towards that window's limits. The reply is the new id or the bus's
    // refusal.
    inv.respond(Reply::from(bus.listen_page(*event, *handler, inv.window_label)));
  });
  router.add("event", "unlisten", [&bus](Invocation inv) {
    const Args args(inv, "unlisten");
    constexpr std::string_view kReason = "expected an event name and id";
    auto event = args.string("event", kReason);
    auto id = args.u64("eventId", kReason);
    // One reason covers both arguments, so an unreadable event name is also reported under
    // eventId.
    if (!event || !id) return inv.respond(Reply::fail(args.refuse("eventId", kReason)));
    // Removing an id that is not there is no error; the page gets null either way.
    bus.unlisten_page(*event, *id);
    inv.respond(Reply::null());
  });
  auto emit = [&app](Invocation inv) {
    const Args args(inv, "emit");
    auto event = args.string("event", "expected an event name");
    // The failure test comes first because the name may only be dereferenced once it was read. A
    // missing and a malformed name get the same refusal.
    if (!event || !is_valid_event_name(*event))
      return inv.respond(Reply::fail(args.refuse("event", "expected an event name")));
    app.emit(*event, args.value("payload"));
    inv.respond(Reply::null());
  };
  // Both names run a copy of the same handler, which reads just the event and payload arguments.
  router.add("event", "emit", emit);
  router.add("event", "emit_to", emit);

  // Window: the queries and actions the page may use.
  add_window(router, app, "is_visible", [](Window& w, const Invocation&) { return Reply::from(w.is_visible()); });
  add_window(router, app, "is_focused", [](Window& w, const Invocation&) { return Reply::from(w.is_focused()); });
  add_window(router, app, "is_minimized", [](Window& w, const Invocation&) { return Reply::from(w.is_minimized()); });
  add_window(router, app, "is_maximized", [](Window& w, const Invocation&) { return Reply::from(w.is_maximized()); });
  add_window(router, app, "is_decorated", [](Window& w, const Invocation&) { return Reply::from(w.is_decorated()); });
  add_window(router, app, "is_fullscreen", [](Window& w, const Invocation&) { return Reply::from(w.is_fullscreen()); });
  // Fixed answers, but the wrapper still looks up the window, so an unknown label fails instead of
  // answering true.
  for (const char* q : {"is_closable", "is_enabled", "is_maximizable", "is_minimizable", "is_resizable"})
    add_window(router, app, q, [](Window&, const Invocation&) { return Reply::json(true); });
  add_window(router, app, "is_always_on_top", [](Window&, const Invocation&) { return Reply::json(false); });
  add_window(router, app, "title", [](Window&, const Invocation&) { return Reply::json("Quillory"); });
  // With a factor of 1.0, a page that scales the sizes and positions below by it gets the same
  // numbers back.
  add_window(router, app, "scale_factor", [](Window&, const Invocation&) { return Reply::json(1.0); });
  add_window(router, app, "theme", [](Window&, const Invocation&) { return Reply::null(); });
  add_window(router, app, "inner_size", [](Window& w, const Invocation&) {
    auto g = w.geometry();
    return g ? Reply::json(Json{{"width", g->width}, {"height", g->height}}) : Reply::fail(g.failure());
  });
  // Uses the same geometry() as inner_size, so the page sees no difference between the inner and
  // the outer size.
  add_window(router, app, "outer_size", [](Window& w, const Invocation&) {
    auto g = w.geometry();
    return g ? Reply::json(Json{{"width", g->width}, {"height", g->height}}) : Reply::fail(g.failure());
  });
  // Both positions come from the one geometry() too; a failure to read it is passed on, not
  // replaced by 0, 0.
  for (const char* q : {"inner_position", "outer_position"})
    add_window(router, app, q, [](Window& w, const Invocation&) {
      auto g = w.geometry();
      return g ? Reply::json(Json{{"x", g->x}, {"y", g->y}}) : Reply::fail(g.failure());
    });
  add_window(router, app, "show", [](Window& w, const Invocation&) { return Reply::from(w.show()); });
  add_window(router, app, "hide", [](Window& w, const Invocation&) { return Reply::from(w.hide()); });
  add_window(router, app, "set_focus", [](Window& w, const Invocation&) { return Reply::from(w.set_focus()); });
  add_window(router, app, "minimize", [](Window& w, const Invocation&) { return Reply::from(w.minimize()); });
  add_window(router, app, "unminimize", [](Window& w, const Invocation&) { return Reply::from(w.unminimize()); });
  add_window(router, app, "toggle_maximize",
             [](Window& w, const Invocation&) { return Reply::from(w.toggle_maximize()); });
  add_window(router, app, "internal_toggle_maximize",
             [](Window& w, const Invocation&) { return Reply::from(w.toggle_maximize()); });
  add_window(router, app, "center", [](Window& w, const Invocation&) { return Reply::from(w.center()); });
  add_window(router, app, "start_dragging",
             [](Window& w, const Invocation&) { return Reply::from(w.start_dragging()); });
  add_window(router, app, "close", [](Window& w, const Invocation&) { return Reply::from(w.request_close()); });
  // Takes the same route as "close", so whatever request_close() does with a request applies to
  // both commands.
  add_window(router, app, "destroy", [](Window& w, const Invocation&) { return Reply::from(w.request_close()); });
  add_window(router, app, "set_always_on_top", [](Window& w, const Invocation& inv) {
    auto on_top = Args(inv, "set_always_on_top").boolean("value", "expected a boolean");
    // Refused before the window is touched, so a value that is not a boolean changes nothing.
    if (!on_top) return Reply::fail(on_top.failure());
    return Reply::from(w.set_always_on_top(*on_top));
  });
}

}  // namespace quillory
