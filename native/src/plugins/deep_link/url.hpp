#pragma once
// A small URL parser after the browsers' rules, enough for the program's own links: absolute
// URLs only, scheme lower-cased, special schemes with their host rules and default ports, and
// the serialization the page would see from `new URL(text).href`.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory {

struct ParsedUrl {
  std::string scheme;  // lower-case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;    // absent for "scheme:opaque" and "scheme:/path"
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  // The normalized text of the URL.
  std::string href() const;
};

// Nothing when `text` is not an absolute URL.
std::optional<ParsedUrl> parse_url(std::string_view text);

// The query's pairs after form decoding ("+" is a blank, percent escapes decoded).
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

}  // namespace quillory
