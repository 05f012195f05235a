/*
 * Describes the program's fixed settings as plain values that make_configuration fills in one go.
 * Window defaults live in the member initialisers, so a default-constructed WindowConfig already
 * is the main window. Policies are ordered lists, not maps: csp_to_string writes directives in
 * list order, and make_configuration reaches one of them by its position. The scheme and origin
 * constants are shared with the policy, which names the ipc and asset origins among its sources.
 */
#pragma once
// The built-in configuration: identity, the main window, security policies, plugin settings.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillory {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Both are kept without their leading "-" or "+"; empty means the part is absent, and to_string
  // then leaves out the sign too.
  std::string pre, build;
  // Gives nothing unless the core is three dot-separated numbers without leading zeros; "1.2" and
  // "1.02.3" are both refused.
  static std::optional<SemVer> parse(const std::string& text);
  std::string to_string() const;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Quillory";
  double width = 800, height = 600;
  double min_width = 370, min_height = 370;
  // Unset means no position was configured, which differs from 0, 0.
  std::optional<double> x, y;
  bool center = false;
  bool visible = false;
  bool focus = false;
  bool decorations = false;
  bool transparent = true;
  bool shadow = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true, focusable = true;
  bool fullscreen = false, maximized = false, always_on_top = false, always_on_bottom = false;
  bool skip_taskbar = false, content_protected = false, visible_on_all_workspaces = false;
  bool drag_drop_enabled = true;
  bool create = true;
  bool zoom_hotkeys_enabled = false, incognito = false, javascript_disabled = false;
  bool accept_first_mouse = false, hidden_title = false, allow_link_preview = true;
};

// One policy directive: its name and sources, in order.
using CspDirective = std::pair<std::string, std::vector<std::string>>;
using CspPolicy = std::vector<CspDirective>;

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;
};

struct Configuration {
  Identity identity;
  std::vector<WindowConfig> windows;
  CspPolicy release_csp;
  // The release policy plus localhost sources for development; AppContext::served_policy picks one
  // of the two.
  CspPolicy dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol = true;
  std::vector<std::string> asset_scope;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> deep_link_schemes;
  UpdaterSettings updater;
};

// Local origins of the shell's own schemes.
inline constexpr const char* kPageScheme = "quillory-app";
// Each origin repeats its scheme constant, so the two must change together.
inline constexpr const char* kPageOrigin = "quillory-app://localhost";
inline constexpr const char* kIpcScheme = "ipc";
inline constexpr const char* kIpcOrigin = "ipc://localhost";
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kAssetOrigin = "asset://localhost";

Configuration make_configuration();

std::string csp_to_string(const CspPolicy& policy);
// The policy served with a page: script-src ('self', then the hashes) added or extended.
CspPolicy csp_with_scripts(CspPolicy policy, const std::vector<std::string>& hashes);

}  // namespace quillory
