#include "manifest/permissions.hpp"

#include "manifest/loopback_backend.hpp"

#include <algorithm>
#include <unordered_set>

#include "manifest/build_settings.hpp"

namespace quillory {

namespace {

struct ModuleGrant {
  const char* module;
  std::vector<const char*> commands;
};

const std::vector<ModuleGrant>& grant_table() {
  static const std::vector<ModuleGrant> table = {
      {"app", {"bundle_type", "default_window_icon", "identifier", "name", "framework_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {// queries
        "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
        "title",
        // actions
        "center", "close", "destroy", "hide", "minimize", "request_user_attention", "set_always_on_top",
        "set_badge_count", "set_badge_label", "set_focus", "set_position", "set_size", "show", "start_dragging",
        "toggle_maximize", "unminimize"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"clipboard-manager", {"clear", "read_image", "read_text", "write_image", "write_text"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"ask", "message"}},
      {"global-shortcut", {"is_registered", "register", "unregister_all"}},
      {"log", {"log"}},
      {"opener", {"open_url"}},
      {"os", {"hostname", "platform"}},
      {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
                 "save", "set", "values"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"window-state", {"filename", "restore_state", "save_window_state"}},
  };
  return table;
}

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
  return granted_set().count(std::string(key)) > 0;
}

std::string acl_refusal_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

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
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool opener_url_allowed(std::string_view url) {
  // Reject what could make the text mean another host than it shows: controls, spaces,
  // backslashes and user info before the host.
  if (url.empty() || url.size() > 8192) return false;
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch == 0x7f || ch == '\\') return false;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  auto authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  if (authority.find('@') != std::string_view::npos) return false;
  for (const auto& g : opener_url_allow_globs())
    if (glob_match(g, url)) return true;
  if (const auto& backend = admitted_loopback_backend())
    return glob_match(backend->url + "/auth/v1/authorize*", url);
  return false;
}

}  // namespace quillory
