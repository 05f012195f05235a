/*
 * Decides which release may replace the running one. parse_release_manifest turns the server's
 * JSON into a Release for one platform, or into an error text. compare_semver gives the version
 * order, and check_release_identity uses it to refuse an offer that is not newer, or whose signed
 * comment or package names another version. Version texts go through parse_release_version first,
 * and the ordering relies on the identifier rules it enforces.
 */
#include "plugins/updater/release_manifest.hpp"

#include <nlohmann/json.hpp>

namespace quillory {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The pieces are views into the argument, so its string must outlive them. Empty pieces are kept:
// "a..b" gives "a", "" and "b", and empty text gives one empty piece, which lets identifier_ok
// refuse stray dots.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    auto dot = s.find('.', start);
    // Without a further dot the count is larger than what is left, and substr cuts it to the end
    // of the text.
    out.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

}  // namespace

std::optional<SemVer> parse_release_version(std::string_view text) {
  // Only one prefix letter is dropped, so "v1.2.3" and "1.2.3" read the same.
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  auto v = SemVer::parse(std::string(text));
  if (!v) return std::nullopt;
  // "rc.0" passes and "rc.01" is refused. compare_semver depends on this, as it ranks numeric
  // identifiers by their length first. Build identifiers are not ordered, so leading zeros are
  // allowed there.
  if (!v->pre.empty())
    for (auto id : split_dots(v->pre))
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
  if (!v->build.empty())
    for (auto id : split_dots(v->build))
      if (!identifier_ok(id)) return std::nullopt;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  // Compares instead of subtracting, so large or unsigned numbers cannot wrap.
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  auto ap = split_dots(a.pre), bp = split_dots(b.pre);
  // For "beta.2" against "beta.11" the first pair is equal, then "2" is shorter than "11", so the
  // result is -1; plain text order would put "11" first. Digits are never converted to a number,
  // so an identifier of any length can be compared.
  for (size_t i = 0; i < ap.size() && i < bp.size(); ++i) {
    std::string_view x = ap[i], y = bp[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros: longer is larger
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return cmp(ap.size(), bp.size());
}

std::string_view release_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

Result<Release> parse_release_manifest(std::string_view body, std::string_view platform) {
  // With exceptions turned off, bad JSON comes back as a discarded value and is answered as an
  // error instead of being thrown.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return make_error("The release manifest is not valid JSON");
  // A value of the wrong type counts as absent, so a numeric "version" is reported as a missing
  // one.
  auto text_of = [&](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version_text = text_of(doc, "version");
  if (!version_text) return make_error("The release manifest has no version");
  auto version = parse_release_version(*version_text);
  if (!version) return make_error("The release manifest's version \"" + *version_text + "\" is not a semantic version");
  Release r;
  r.version = std::move(*version);
  r.notes = text_of(doc, "notes").value_or("");
  r.date = text_of(doc, "pub_date").value_or("");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(std::string(platform)))
    return make_error("The release manifest offers no package for " + std::string(platform));
  // The contains check above has to come first: on a non-const object, operator[] would insert a
  // null entry for an absent key.
  const auto& entry = (*platforms)[std::string(platform)];
  if (!entry.is_object())
    return make_error("The release manifest's entry for " + std::string(platform) + " is malformed");
  auto url = text_of(entry, "url");
  auto signature = text_of(entry, "signature");
  if (!url || url->empty())
    return make_error("The release manifest gives no package address for " + std::string(platform));
  if (!signature || signature->empty())
    return make_error("The release manifest gives no signature for the " + std::string(platform) + " package");
  r.url = std::move(*url);
  r.signature = std::move(*signature);
  return r;
}

VoidResult check_release_identity(const SemVer& offered, const SemVer& running, std::string_view trusted_comment,
                                  std::optional<std::string_view> package_version) {
  const std::string want = offered.to_string();
  const std::string refused = "The update was refused: ";
  // Equal versions are refused too, and as build metadata does not count, 1.2.0+b is no update for
  // 1.2.0+a.
  if (compare_semver(offered, running) <= 0)
    return make_error(refused + "version " + want + " is not newer than the running version " + running.to_string());
  constexpr std::string_view kProduct = "quillory ";
  std::optional<SemVer> signed_version;
  // Everything after the prefix must parse as a version, so further words after the number lead to
  // a refusal.
  if (trusted_comment.starts_with(kProduct))
    signed_version = parse_release_version(trusted_comment.substr(kProduct.size()));
  if (!signed_version) return make_error(refused + "its signature does not name the version it was made for");
  if (compare_semver(*signed_version, offered) != 0)
    return make_error(refused + "its signature is for version " + signed_version->to_string() + ", but version " +
                      want + " is offered");
  if (package_version) {
    // Rewrites the Debian form into the semantic one: "1:2.0.0~rc.1" loses "1:" and becomes
    // "2.0.0-rc.1". The refusal below still quotes the text as the package has it.
    std::string text(*package_version);
    if (auto colon = text.find(':'); colon != std::string::npos && all_digits(std::string_view(text).substr(0, colon)))
      text.erase(0, colon + 1);  // an epoch
    for (auto& c : text)
      if (c == '~') c = '-';
    auto packaged = parse_release_version(text);
    if (!packaged || compare_semver(*packaged, offered) != 0)
      return make_error(refused + "the package holds version " + std::string(*package_version) + ", but version " +
                        want + " is offered");
  }
  return {};
}

}  // namespace quillory
