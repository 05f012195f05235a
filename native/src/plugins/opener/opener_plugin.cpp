#include "plugins/opener/opener_plugin.hpp"

#include <gio/gio.h>

#include <memory>

#include "common/glib_ptr.hpp"
#include "manifest/permissions.hpp"
#include "shell/api/args.hpp"

namespace quillory {

std::string opener_scope_error(const std::string& url) { return "Not allowed to open url " + url; }

UrlLauncher desktop_url_launcher() {
  return [](const std::string& url, std::function<void(VoidResult)> done) {
    auto* boxed = new std::function<void(VoidResult)>(std::move(done));
    // The asynchronous form: asking the desktop for its handler never blocks the window.
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(VoidResult)>> cb(static_cast<std::function<void(VoidResult)>*>(data));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            (*cb)({});
            return;
          }
          (*cb)(make_error("Failed to open url: " + take_error(error)));
        },
        boxed);
  };
}

void OpenerPlugin::register_commands(CommandRegistry& registry) {
  registry.add("opener", "open_url", [this](Invocation inv) {
    const Args args(inv, "open_url");
    auto url = args.string("url", "expected a string");
    if (!url) return inv.respond(Reply::fail(url.failure()));
    // Choosing the program that opens the address is not part of the grant.
    if (!args.value("with").is_null()) return inv.respond(Reply::fail("Not allowed to open url with a chosen program"));
    if (!opener_url_allowed(*url)) return inv.respond(Reply::fail(opener_scope_error(*url)));
    launch_(*url, [respond = inv.respond](VoidResult r) { respond(Reply::from(r)); });
  });
}

std::string OpenerPlugin::init_script() const {
  // A primary click without Alt or Meta that nobody handled, on a link to another origin with a
  // web, mailto or tel address: opened by the desktop when the link targets a new window or
  // Ctrl or Shift is held. The view itself never leaves the program's origin.
  return R"JS((function () {
  var host = window.__QUILLORY_INTERNALS__;
  if (!host || window.top !== window) return;
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var link = null;
    var path = e.composedPath ? e.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && el.tagName && (el.tagName === 'A' || el.tagName === 'a') && el.href) { link = el; break; }
    }
    if (!link) return;
    var newWindow = link.target === '_blank';
    if (!newWindow && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try { url = new URL(link.href, location.href); } catch (err) { return; }
    if (url.origin === location.origin) return;
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    fetch(host.ipcBase + encodeURIComponent('plugin:opener|open_url'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Quillory-Window': host.windowLabel },
      body: JSON.stringify({ url: url.href })
    }).then(function (r) {
      if (!r.ok) return r.text().then(function (t) { console.error('[OPENER] ' + t); });
    }).catch(function () {});
  });
})();)JS";
}

}  // namespace quillory
