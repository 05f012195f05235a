#pragma once
// The permission set granted to the page: command keys for window "main" and local pages.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

struct GrantEntry {
  std::string window_pattern;  // "main"
  bool local_only = true;
  int scope = 0;  // 0 none, 1 the opener's URL scope
};

// True when `key` ("plugin:window|set_focus") is granted to `window_label` on a local page.
bool is_command_granted(std::string_view key, std::string_view window_label, bool local_page);
// The refusal text for a command outside the grant.
std::string acl_refusal_text(std::string_view key);
// Every granted key, in module order.
const std::vector<std::string>& granted_command_keys();

// The opener's URL scope as globs (the website, its www name, the backend's sign-in endpoint).
const std::vector<std::string>& opener_url_allow_globs();
// The scope's check: the URL is parsed and its scheme, host, port and path compared exactly
// with the configured addresses, as the page's own check does, instead of matching its text.
bool opener_url_allowed(std::string_view url);

// A URL as the opener compares it: scheme and host in lower case, the default port filled in.
struct OpenerUrl {
  std::string scheme;
  std::string host;
  int port = -1;
  std::string path;
};
std::optional<OpenerUrl> parse_opener_url(std::string_view text);
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quillory
