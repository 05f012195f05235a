#include "shell/commands/core_commands.hpp"

#include "shell/bundle_marker.hpp"

namespace quillory {

namespace {

std::string window_label_arg(const Invocation& inv) {
  auto it = inv.args.find("label");
  return it != inv.args.end() && it->is_string() ? it->get<std::string>() : inv.window_label;
}

// Window commands: look up the window named by `label` (the caller's own by default).
void add_window(CommandRouter& router, AppHandle& app, const std::string& name,
                std::function<Reply(Window&, const Invocation&)> body) {
  router.add("window", name, [&app, body = std::move(body)](Invocation inv) {
    auto win = app.get_window(window_label_arg(inv));
    if (!win) {
      inv.respond(Reply::fail("window not found"));
      return;
    }
    inv.respond(body(*win, inv));
  });
}

Reply from_bool(const Result<bool>& r) { return r ? Reply::json(*r) : Reply::fail(r.error()); }
Reply from_status(const VoidResult& s) { return s ? Reply::null() : Reply::fail(s.error()); }

}  // namespace

std::optional<std::string> bundle_kind(std::string_view marker) {
  for (const char* k : {"DEB", "RPM", "APP", "MSI", "NSS"})
    if (marker == k) return std::string(k);
  return std::nullopt;
}

void register_core_commands(CommandRouter& router, AppHandle& app, EventBus& bus, const AppContext& ctx) {
  auto answer = [&router](const char* module, const char* name, std::function<Reply(const Invocation&)> fn) {
    router.add(module, name, [fn = std::move(fn)](Invocation inv) { inv.respond(fn(inv)); });
  };
  const std::string version = ctx.package.version.to_string();
  answer("app", "version", [version](const Invocation&) { return Reply::json(version); });
  answer("app", "name", [name = ctx.package.name](const Invocation&) { return Reply::json(name); });
  answer("app", "identifier", [id = ctx.config.identity.identifier](const Invocation&) { return Reply::json(id); });
  answer("app", "framework_version", [](const Invocation&) { return Reply::json("quillory-shell 1.0.0"); });
  answer("app", "bundle_type", [](const Invocation&) {
    auto kind = bundle_type();
    return kind ? Reply::json(*kind) : Reply::null();
  });
  // 32 x 32 straight RGBA, rows top to bottom.
  answer("app", "default_window_icon", [&ctx](const Invocation&) { return Reply::raw(ctx.default_window_icon); });

  // Events: the page's listeners carry the id of a page-side callback.
  router.add("event", "listen", [&bus](Invocation inv) {
    const auto& a = inv.args;
    if (!a.contains("event") || !a["event"].is_string()) {
      inv.respond(Reply::fail(invalid_args_text("event", "listen", "expected a string")));
      return;
    }
    if (!a.contains("handler") || !a["handler"].is_number_unsigned()) {
      inv.respond(Reply::fail(invalid_args_text("handler", "listen", "expected a callback id")));
      return;
    }
    std::string event = a["event"].get<std::string>();
    if (!is_valid_event_name(event)) {
      inv.respond(Reply::fail("invalid event name: " + event));
      return;
    }
    auto id = bus.listen_page(event, a["handler"].get<std::uint64_t>(), inv.window_label);
    inv.respond(id ? Reply::json(*id) : Reply::fail(id.error()));
  });
  router.add("event", "unlisten", [&bus](Invocation inv) {
    const auto& a = inv.args;
    if (!a.contains("event") || !a["event"].is_string() || !a.contains("eventId") || !a["eventId"].is_number_unsigned()) {
      inv.respond(Reply::fail(invalid_args_text("eventId", "unlisten", "expected an event name and id")));
      return;
    }
    bus.unlisten_page(a["event"].get<std::string>(), a["eventId"].get<std::uint64_t>());
    inv.respond(Reply::null());
  });
  auto emit = [&app](Invocation inv) {
    const auto& a = inv.args;
    if (!a.contains("event") || !a["event"].is_string() || !is_valid_event_name(a["event"].get<std::string>())) {
      inv.respond(Reply::fail(invalid_args_text("event", "emit", "expected an event name")));
      return;
    }
    app.emit(a["event"].get<std::string>(), a.value("payload", Json()));
    inv.respond(Reply::null());
  };
  router.add("event", "emit", emit);
  router.add("event", "emit_to", emit);

  // Window: the queries and actions the page may use.
  add_window(router, app, "is_visible", [](Window& w, const Invocation&) { return from_bool(w.is_visible()); });
  add_window(router, app, "is_focused", [](Window& w, const Invocation&) { return from_bool(w.is_focused()); });
  add_window(router, app, "is_minimized", [](Window& w, const Invocation&) { return from_bool(w.is_minimized()); });
  add_window(router, app, "is_maximized", [](Window& w, const Invocation&) { return from_bool(w.is_maximized()); });
  add_window(router, app, "is_decorated", [](Window& w, const Invocation&) { return from_bool(w.is_decorated()); });
  add_window(router, app, "is_fullscreen", [](Window& w, const Invocation&) { return from_bool(w.is_fullscreen()); });
  for (const char* q : {"is_closable", "is_enabled", "is_maximizable", "is_minimizable", "is_resizable"})
    add_window(router, app, q, [](Window&, const Invocation&) { return Reply::json(true); });
  add_window(router, app, "is_always_on_top", [](Window&, const Invocation&) { return Reply::json(false); });
  add_window(router, app, "title", [](Window&, const Invocation&) { return Reply::json("Quillory"); });
  add_window(router, app, "scale_factor", [](Window&, const Invocation&) { return Reply::json(1.0); });
  add_window(router, app, "theme", [](Window&, const Invocation&) { return Reply::null(); });
  add_window(router, app, "inner_size", [](Window& w, const Invocation&) {
    auto g = w.geometry();
    return g ? Reply::json(Json{{"width", g->width}, {"height", g->height}}) : Reply::fail(g.error());
  });
  add_window(router, app, "outer_size", [](Window& w, const Invocation&) {
    auto g = w.geometry();
    return g ? Reply::json(Json{{"width", g->width}, {"height", g->height}}) : Reply::fail(g.error());
  });
  for (const char* q : {"inner_position", "outer_position"})
    add_window(router, app, q, [](Window& w, const Invocation&) {
      auto g = w.geometry();
      return g ? Reply::json(Json{{"x", g->x}, {"y", g->y}}) : Reply::fail(g.error());
    });
  add_window(router, app, "show", [](Window& w, const Invocation&) { return from_status(w.show()); });
  add_window(router, app, "hide", [](Window& w, const Invocation&) { return from_status(w.hide()); });
  add_window(router, app, "set_focus", [](Window& w, const Invocation&) { return from_status(w.set_focus()); });
  add_window(router, app, "minimize", [](Window& w, const Invocation&) { return from_status(w.minimize()); });
  add_window(router, app, "unminimize", [](Window& w, const Invocation&) { return from_status(w.unminimize()); });
  add_window(router, app, "toggle_maximize", [](Window& w, const Invocation&) { return from_status(w.toggle_maximize()); });
  add_window(router, app, "internal_toggle_maximize",
             [](Window& w, const Invocation&) { return from_status(w.toggle_maximize()); });
  add_window(router, app, "center", [](Window& w, const Invocation&) { return from_status(w.center()); });
  add_window(router, app, "start_dragging", [](Window& w, const Invocation&) { return from_status(w.start_dragging()); });
  add_window(router, app, "close", [](Window& w, const Invocation&) { return from_status(w.request_close()); });
  add_window(router, app, "destroy", [](Window& w, const Invocation&) { return from_status(w.request_close()); });
  add_window(router, app, "set_always_on_top", [](Window& w, const Invocation& inv) {
    auto it = inv.args.find("value");
    if (it == inv.args.end() || !it->is_boolean())
      return Reply::fail(invalid_args_text("value", "set_always_on_top", "expected a boolean"));
    return from_status(w.set_always_on_top(it->get<bool>()));
  });
}

}  // namespace quillory
