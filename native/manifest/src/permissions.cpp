/*
 * Decides which commands the page may call and which addresses it may have opened. Command keys
 * come from one table, flattened once into a list and from there into a set for lookups; a key
 * outside it is refused. Addresses take another path: parse_opener_url splits and normalises both
 * the requested and the configured URL, and opener_url_allowed compares the parts. An admitted
 * loopback backend widens that check by one endpoint.
 */
#include "manifest/permissions.hpp"

#include "manifest/loopback_backend.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "manifest/build_settings.hpp"

namespace quillory {

namespace {

// One module's bare command names; granted_command_keys joins them into keys such as
// "plugin:app|version".
struct ModuleGrant {
  const char* module;
  std::vector<const char*> commands;
};

const std::vector<ModuleGrant>& grant_table() {
  // Only commands some part of the program registers: a grant for a command nobody serves
  // would only widen what a compromised page may try.
  static const std::vector<ModuleGrant> table = {
      {"app", {"bundle_type", "default_window_icon", "identifier", "name", "framework_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"window",
       {// queries
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "outer_position", "outer_size", "scale_factor", "theme", "title",
        // actions
        "center", "close", "destroy", "hide", "minimize", "set_always_on_top", "set_focus", "show", "start_dragging",
        "toggle_maximize", "unminimize"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"clipboard-manager", {"clear", "read_image", "read_text", "write_image", "write_text"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"ask", "message"}},
      {"global-shortcut", {"is_registered", "register", "unregister_all"}},
      {"keyring", {"delete", "get", "set"}},
      {"log", {"log", "log_batch"}},
      {"opener", {"open_url"}},
      {"os", {"hostname", "platform"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"window-state", {"filename", "restore_state", "save_window_state"}},
  };
  return table;
}

// Built on first use from the list, so both hold the same keys and a new grant needs only a table
// entry.
const std::unordered_set<std::string>& granted_set() {
  static const std::unordered_set<std::string> set = [] {
    const auto& keys = granted_command_keys();
    return std::unordered_set<std::string>(keys.begin(), keys.end());
  }();
  return set;
}

}  // namespace

const std::vector<std::string>& granted_command_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& m : grant_table())
      for (const char* c : m.commands) out.push_back(std::string("plugin:") + m.module + "|" + c);
    return out;
  }();
  return keys;
}

bool is_command_granted(std::string_view key, std::string_view window_label, bool local_page) {
  // The one capability applies to window "main" on the program's own pages only.
  if (!local_page || window_label != "main") return false;
  // An exact, case-sensitive match; the key is copied because the set is searched by std::string.
  return granted_set().count(std::string(key)) > 0;
}

std::string acl_refusal_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

// opener_url_allowed does not read these patterns but compares the configured addresses itself, so
// a change to the scope has to be made in both places.
const std::vector<std::string>& opener_url_allow_globs() {
  static const std::vector<std::string> globs = [] {
    std::string website(build::app_website_url);
    std::string www = website;
    if (auto p = www.find("://"); p != std::string::npos) www.insert(p + 3, "www.");
    return std::vector<std::string>{website + "/*", www + "/*",
                                    std::string(build::app_supabase_url) + "/auth/v1/authorize*"};
  }();
  return globs;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // '*' matches any run of characters; everything else matches itself.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first matches nothing; its place and the text position are remembered for a later
      // retry.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes behind it. For
      // "a*c" on "abcc" the star grows from "" to "b" to "bc". Earlier stars need no retry.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Leftover pattern means no match, so an empty text matches only "" or a run of stars.
  return p == pattern.size();
}

std::optional<OpenerUrl> parse_opener_url(std::string_view text) {
  // Anything that could make the text mean another address than it shows is no URL here.
  if (text.empty() || text.size() > 8192) return std::nullopt;
  for (unsigned char ch : text)
    if (ch <= 0x20 || ch >= 0x7f || ch == '\\') return std::nullopt;
  // GLib needs a terminated string, which a string_view does not promise.
  std::string owned(text);
  // The ENCODED flag leaves percent-escapes in the path as written, so opener_url_allowed can
  // still see and refuse them.
  GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return std::nullopt;
  OpenerUrl u;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool has_userinfo = g_uri_get_userinfo(uri) != nullptr;
  // The strings belong to uri, so they are copied before g_uri_unref.
  u.scheme = scheme ? scheme : "";
  u.host = host ? host : "";
  u.port = g_uri_get_port(uri);
  u.path = g_uri_get_path(uri);
  g_uri_unref(uri);
  if (has_userinfo || u.host.empty()) return std::nullopt;
  for (auto* part : {&u.scheme, &u.host})
    for (char& c : *part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.port == -1 && u.scheme == "https") u.port = 443;
  if (u.port == -1 && u.scheme == "http") u.port = 80;
  if (u.path.empty()) u.path = "/";
  return u;
}

// The query is not among the compared parts, so sign-in parameters may follow the endpoint freely.
// Text that does not parse is refused.
bool opener_url_allowed(std::string_view url) {
  auto u = parse_opener_url(url);
  if (!u) return false;
  // Percent-escapes in the path could hide a "/../" that leaves the allowed path.
  if (u->path.find('%') != std::string::npos || u->path.find("/..") != std::string::npos) return false;
  const bool secure = u->scheme == "https" && u->port == 443;
  auto website = parse_opener_url(build::app_website_url);
  if (secure && website && website->scheme == "https" && website->port == 443 &&
      (u->host == website->host || u->host == "www." + website->host)) {
    // The closing slash keeps the match on whole path segments: a base of "/docs" becomes
    // "/docs/", which "/docs-old" does not start with. A site at "/" admits all paths that passed
    // the checks above.
    std::string base = website->path;
    if (base.empty() || base.back() != '/') base += '/';
    if (u->path.rfind(base, 0) == 0) return true;
  }
  // The path must equal the endpoint, so neither a longer path nor a trailing slash passes.
  auto backend = parse_opener_url(build::app_supabase_url);
  if (secure && backend && backend->scheme == "https" && backend->port == 443 && u->host == backend->host &&
      u->path == "/auth/v1/authorize")
    return true;
  // A test session's loopback stand-in of the backend: its sign-in endpoint only.
  if (const auto& loopback = admitted_loopback_backend()) {
    auto stand_in = parse_opener_url(loopback->url);
    if (stand_in && u->scheme == stand_in->scheme && u->host == stand_in->host && u->port == stand_in->port &&
        u->path == "/auth/v1/authorize")
      return true;
  }
  return false;
}

}  // namespace quillory
