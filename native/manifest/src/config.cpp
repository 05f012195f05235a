/*
 * Builds the configuration from the build settings and handles the two text forms it needs,
 * versions and content-security policies. make_configuration reduces the configured addresses to
 * bare origins for connect-src, then derives the development policy from the release one. The
 * script hashes are not part of it: csp_with_scripts adds them to a copy of a policy, and
 * csp_to_string writes the result as header text.
 */
#include "manifest/config.hpp"

#include <charconv>

#include "manifest/build_settings.hpp"
#include "manifest/version.hpp"

namespace quillory {

namespace {

// Takes "0" but not "01" or an empty string. from_chars reports a value beyond 64 bits, and the
// pointer check refuses trailing text such as "1a".
bool parse_number(const std::string& s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// "scheme://host[:port]" of an address, or empty when it has none.
std::string origin_of(std::string_view url, std::string_view scheme) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return {};
  auto rest = url.substr(p + 3);
  // The path is cut off before the search for "@", so an "@" inside a path is not taken for the
  // end of user info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return {};
  // The caller's scheme replaces the address's own, which lets one backend address yield both its
  // https and its wss origin.
  return std::string(scheme) + "://" + std::string(rest);
}

}  // namespace

// "1.2.3-rc.1+5" loses "5" as build and "rc.1" as pre first, so the dots in the pre-release part
// never reach the split of the core.
std::optional<SemVer> SemVer::parse(const std::string& text) {
  SemVer v;
  std::string core = text;
  // "+" goes first because build text may contain "-": "1.2.3+a-b" has the build "a-b" and no
  // pre-release part.
  if (auto plus = core.find('+'); plus != std::string::npos) {
    v.build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (v.build.empty()) return std::nullopt;
  }
  if (auto dash = core.find('-'); dash != std::string::npos) {
    v.pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (v.pre.empty()) return std::nullopt;
  }
  auto d1 = core.find('.');
  if (d1 == std::string::npos) return std::nullopt;
  auto d2 = core.find('.', d1 + 1);
  // A missing second dot and a third one are both refused.
  if (d2 == std::string::npos || core.find('.', d2 + 1) != std::string::npos) return std::nullopt;
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Directives are joined with "; " and sources with spaces, as in "default-src 'none'; style-src
// 'self'".
std::string csp_to_string(const CspPolicy& policy) {
  std::string out;
  for (const auto& [name, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

CspPolicy csp_with_scripts(CspPolicy policy, const std::vector<std::string>& hashes) {
  for (auto& [name, sources] : policy) {
    if (name == "script-src") {
      // An existing directive is only extended; 'self' is not added to it.
      for (const auto& h : hashes) sources.push_back(h);
      return policy;
    }
  }
  // Without a script-src, scripts fall back to default-src, which is 'none' in the release policy
  // and would block them, so 'self' has to be listed here.
  std::vector<std::string> sources{"'self'"};
  sources.insert(sources.end(), hashes.begin(), hashes.end());
  policy.emplace_back("script-src", std::move(sources));
  return policy;
}

Configuration make_configuration() {
  Configuration c;
  c.identity = {"Quillory", std::string(build::app_version), std::string(build::app_identifier)};
  c.windows.push_back(WindowConfig{});

  // Only the exact hosts the page talks to: the website, the backend project (REST and its
  // realtime socket) and the error-reporting address the build was given.
  const std::string website = origin_of(build::app_website_url, "https");
  const std::string backend_https = origin_of(build::app_supabase_url, "https");
  const std::string backend_wss = origin_of(build::app_supabase_url, "wss");
  const std::string reports = origin_of(build::app_sentry_dsn, "https");
  // The page's commands travel over the ipc scheme, so its sources are always present; configured
  // addresses without an origin are skipped below.
  std::vector<std::string> connect{"'self'", "ipc:", kIpcOrigin};
  for (const std::string& origin : {website, backend_https, backend_wss, reports})
    if (!origin.empty()) connect.push_back(origin);
  c.release_csp = {
      {"default-src", {"'none'"}},
      {"connect-src", connect},
      {"img-src", {"'self'", "data:", "blob:", "asset:", kAssetOrigin}},
      {"style-src", {"'self'"}},
      {"worker-src", {"'self'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
      {"frame-src", {"'none'"}},
  };
  // A copy, so the localhost sources added next stay out of the release policy.
  c.dev_csp = c.release_csp;
  // Index 1 is connect-src in the list above; moving that entry would add the sources to another
  // directive.
  auto& dev_connect = c.dev_csp[1].second;
  for (const char* extra :
       {"http://localhost:1420", "ws://localhost:1420", "http://localhost:3000", "http://localhost:4321",
        "http://localhost:11434", "http://localhost:1234", "http://127.0.0.1:11434", "http://127.0.0.1:1234"})
    dev_connect.emplace_back(extra);
  c.asset_scope = {"**/assets/**"};
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.deep_link_schemes = {"quillory"};
  c.updater.endpoints = {"https://" + std::string(build::app_download_host) + "/releases/latest.json"};
  c.updater.pubkey = std::string(build::app_update_pubkey);
  c.updater.install_mode = "passive";
  return c;
}

}  // namespace quillory
