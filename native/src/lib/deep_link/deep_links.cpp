/*
 * Takes links of the program's own scheme from three sources, namely the start of the process, a
 * later launch and the deep-link service, and passes them to the page. Each path parses or
 * receives the URLs, logs summaries without query values, shows the window and then calls forward,
 * which queues the link and emits an event. The pending list and the hooks are process-wide, each
 * behind its own mutex. configure_deep_links should run before the first link arrives if the
 * default hooks are not wanted.
 */
#include "lib/deep_link/deep_links.hpp"

#include <algorithm>

#include <mutex>

#include "lib/shortcut.hpp"
#include "logging/logging.hpp"
#include "plugins/deep_link/deep_link_plugin.hpp"
#include "plugins/deep_link/url.hpp"

namespace quillory {

namespace {

constexpr const char* kDeepLinkScheme = "quillory";
constexpr const char* kDeepLinkEvent = "deep-link";
constexpr const char* kAutostartFlag = "--quillory-autostart";

std::mutex& pending_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& pending_deep_links() {
  static std::vector<std::string> list;
  return list;
}

// Default for the show_window hook. A failed unminimize is ignored, while a failed show or focus
// ends the sequence with an error; the tag is not used.
VoidResult plain_show(AppHandle& app, const std::string&) {
  auto w = app.get_window("main");
  if (!w) return make_error("Failed to get main window");
  (void)w->unminimize();
  if (auto s = w->show(); !s) return make_error("Failed to show window: " + s.error());
  if (auto s = w->set_focus(); !s) return make_error("Failed to focus window: " + s.error());
  return {};
}

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
DeepLinkHooks& hooks_slot() {
  static DeepLinkHooks hooks{plain_show, [] { return false; }};
  return hooks;
}
// Returns a copy so that the hooks run after the mutex is released. A hook that calls
// configure_deep_links therefore does not deadlock.
DeepLinkHooks hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks_slot();
}

// Compares keys after form decoding, so a percent-encoded spelling of a key also matches. A key
// counts as present even when its value is empty.
bool has_key(const std::optional<std::string>& query, std::string_view key) {
  if (!query) return false;
  for (const auto& [k, v] : form_decode(*query))
    if (k == key) return true;
  return false;
}

// Steps 1 and 2 of every forward; the link stays queued whatever happens to the event.
void forward(AppHandle& app, const std::string& url) {
  // Queued before the event goes out, so a page that reacts to the event by collecting the pending
  // links finds this one there.
  push_pending_deep_link(url);
  app.emit(kDeepLinkEvent, Json(url));
}

}  // namespace

DeepLinkSummary summarize_deep_link(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return DeepLinkSummary{"invalid", "invalid", "invalid"};
  DeepLinkSummary s;
  s.scheme = url->scheme;
  s.host = url->host.value_or("");
  s.path = url->path;
  // Only the presence of these keys is recorded; their values must stay out of the summary because
  // it is written to the log.
  s.has_token = has_key(url->query, "token");
  s.has_refresh_token = has_key(url->query, "refreshToken");
  s.has_code = has_key(url->query, "code");
  return s;
}

bool find_query_param(std::string_view url, std::string_view key) {
  auto parsed = parse_url(url);
  return parsed && has_key(parsed->query, key);
}

std::string format_deep_link_summary(const DeepLinkSummary& s) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return s.scheme + "://" + s.host + s.path + " [token:" + flag(s.has_token) +
         ", refresh:" + flag(s.has_refresh_token) + ", code:" + flag(s.has_code) + "]";
}

std::vector<std::string> summarize_deep_links(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(format_deep_link_summary(summarize_deep_link(t)));
  return out;
}

std::string format_summary_list(const std::vector<std::string>& summaries) {
  std::string out = "[";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + summaries[i] + "\"";
  }
  return out + "]";
}

// Makes room before adding, so the list never exceeds the limit: with 64 links waiting, 64 - 64 +
// 1 = 1 is erased from the front and the new one brings it back to 64.
void push_pending_deep_link(std::string url) {
  std::lock_guard lock(pending_mutex());
  auto& list = pending_deep_links();
  // Links nobody collects must not pile up without end; the newest are the ones that matter.
  if (list.size() >= kMaxPendingDeepLinks)
    list.erase(list.begin(), list.begin() + (list.size() - kMaxPendingDeepLinks + 1));
  list.push_back(std::move(url));
}

std::vector<std::string> take_pending_deep_links() {
  std::lock_guard lock(pending_mutex());
  std::vector<std::string> out;
  // The swap empties the shared list in one step under the lock, so a link pushed at the same
  // moment lands either in this result or in the next, never in both.
  out.swap(pending_deep_links());
  return out;
}

void configure_deep_links(DeepLinkHooks h) {
  std::lock_guard lock(hooks_mutex());
  // An empty function leaves the hook already in place, so one hook can be set without the other
  // and the slot always holds something callable.
  if (h.show_window) hooks_slot().show_window = std::move(h.show_window);
  if (h.start_hidden_on_boot) hooks_slot().start_hidden_on_boot = std::move(h.start_hidden_on_boot);
}

std::vector<std::string> capped_launch_args(const std::vector<std::string>& args) {
  // std::min keeps the end iterator inside the vector: 70 arguments give 64, and 3 give all 3.
  std::vector<std::string> out(args.begin(), args.begin() + std::min(args.size(), kMaxLaunchArgs));
  return out;
}

// Picks the first argument that parses as a link of our scheme, skipping overlong ones before
// parsing. A launch is hidden only when it has no such link, the setting is on and the autostart
// flag is present; a link always wins over hiding.
SingleInstanceDecision decide_single_instance(const std::vector<std::string>& args, bool start_hidden_on_boot) {
  SingleInstanceDecision d;
  for (const auto& a : args) {
    if (a.size() > kMaxDeepLinkLength) continue;
    auto url = parse_url(a);
    if (url && url->scheme == kDeepLinkScheme) {
      d.deep_link = url->href();
      break;
    }
  }
  if (!d.deep_link && start_hidden_on_boot)
    for (const auto& a : args)
      if (a == kAutostartFlag) d.show = false;
  return d;
}

VoidResult show_window_for_deep_link(AppHandle& app) {
  auto s = hooks().show_window(app, "DEEP_LINK");
  if (!s) log_lib().error("[DEEP_LINK] Failed to show window for deep link: {}", s.error());
  return s;
}

// Tries three outcomes in order: a toggle launch ends at once, a hidden autostart launch does
// nothing visible, and everything else shows the window and then forwards the link, if any.
void handle_single_instance(AppHandle& app, const std::vector<std::string>& all_args, const std::string&) {
  log_lib().info("App already running. Handling single-instance launch.");
  // Another process chose these: only so many, and a link only up to a sane length.
  const std::vector<std::string> args = capped_launch_args(all_args);
  // The compositor's binding of Alt+V: a toggle, not a request to show.
  if (std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), kToggleFlag) != args.end()) {
    handle_toggle_launch(app);
    return;
  }
  log_lib().info("[DEEP_LINK] Single-instance argv: {}", format_summary_list(summarize_deep_links(args)));
  auto h = hooks();
  bool has_flag = false;
  for (const auto& a : args) has_flag = has_flag || a == kAutostartFlag;
  // The setting only matters for an autostart launch.
  auto decision = decide_single_instance(args, has_flag && h.start_hidden_on_boot());
  if (!decision.show) {
    log_lib().info("[STARTUP] Autostart single-instance launch requested hidden window; skipping show/focus.");
    return;
  }
  // A failed show is only logged, so the link below still reaches the queue and the page.
  if (auto s = h.show_window(app, "SINGLE_INSTANCE"); !s)
    log_lib().error("[SINGLE_INSTANCE] Failed to show existing app instance: {}", s.error());
  if (decision.deep_link) {
    log_lib().info("[DEEP_LINK] Forwarding deep link from single-instance launch: {}",
                   format_deep_link_summary(summarize_deep_link(*decision.deep_link)));
    forward(app, *decision.deep_link);
  }
}

// All or nothing: every entry is checked before the window is shown or a link is forwarded, so one
// entry that is overlong, not a string or not a URL drops the whole event.
void handle_deep_link_event(AppHandle& app, const Json& payload) {
  Json list = payload;
  if (payload.is_string()) {
    // Parsing with exceptions off turns bad JSON into a discarded value, which the array check
    // below rejects.
    list = Json::parse(payload.get<std::string>(), nullptr, false);
  }
  if (!list.is_array()) return;
  if (list.size() > kMaxDeepLinksPerEvent) return;
  std::vector<std::string> urls;
  for (const auto& item : list) {
    if (!item.is_string() || item.get_ref<const std::string&>().size() > kMaxDeepLinkLength) return;
    auto url = parse_url(item.get<std::string>());
    if (!url) return;
    urls.push_back(url->href());
  }
  log_lib().info("[DEEP_LINK] Received deep link URLs: {}", format_summary_list(summarize_deep_links(urls)));
  (void)show_window_for_deep_link(app);
  for (const auto& u : urls) forward(app, u);
}

void forward_startup_deep_links(AppHandle& app) {
  auto service = app.state<DeepLinkService>();
  if (!service) return;
  auto urls = service->current();
  if (!urls) return;
  log_lib().info("[DEEP_LINK] App started via deep link: {}", format_summary_list(summarize_deep_links(*urls)));
  // Shown also in a hidden autostart launch: the user just followed a link.
  (void)show_window_for_deep_link(app);
  for (const auto& u : *urls) forward(app, u);
}

void listen_for_deep_links(AppHandle& app) {
  // The listener keeps a reference to app, so app must outlive it.
  app.listen(kDeepLinkNewUrlEvent, [&app](const Json& payload) { handle_deep_link_event(app, payload); });
}

void setup_deep_links(AppHandle& app) {
  forward_startup_deep_links(app);
  listen_for_deep_links(app);
}

}  // namespace quillory
