/*
 * Splits a link into its parts and writes them back in one normalized form, close to the way
 * browsers do. parse_url() trims the text, reads the scheme, cuts off fragment and query, then
 * takes the authority and leaves the rest as the path. Whether the scheme is "special" (http,
 * https, ws, wss, ftp, file) decides if a backslash counts as a slash, how the host is checked and
 * what an empty path becomes. Parts are stored already encoded, so ParsedUrl::href() merely joins
 * them. form_decode() works separately on a query text.
 */
#include "plugins/deep_link/url.hpp"

#include <cstdint>

namespace quillory {

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that passed is_hex(): 'F' is lowered and gives 'f' - 'a' + 10 = 15.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  return lower(static_cast<char>(c)) - 'a' + 10;
}

// -1: special without a port (file); 0: not special; otherwise the default port.
int default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // Not 0, so file counts as special, and not a number a parsed port could equal.
  if (scheme == "file") return -1;
  return 0;
}

// The percent-encode sets of the browsers' URL rules.
bool c0_control(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool fragment_set(unsigned char c) { return c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(unsigned char c) { return c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// ':' and '@' must be escaped here, or href() would give a text that splits elsewhere when parsed
// again.
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
         c == '^' || c == '|';
}

// '%' is in none of the sets passed in, so escapes already present stay as they are and "%20" does
// not become "%2520". Bytes are encoded singly: a two-byte UTF-8 letter turns into two escapes.
std::string encode(std::string_view s, bool (*in_set)(unsigned char)) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (in_set(c)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied unchanged, as in "100%" or "%zz".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Apart from lowered letters the address keeps its spelling: "[FE80::1]" becomes "[fe80::1]".
std::optional<std::string> parse_ipv6(std::string_view s) {
  // "[...]": hex digits, ':' and '.', at least one ':'.
  if (s.size() < 3 || s.back() != ']') return std::nullopt;
  std::string out = "[";
  bool colon = false;
  for (char c : s.substr(1, s.size() - 2)) {
    if (c == ':') colon = true;
    if (!is_hex(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    out += lower(c);
  }
  if (!colon) return std::nullopt;
  return out + "]";
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') return parse_ipv6(input);
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host_char(c)) return std::nullopt;
    // Hosts of other schemes keep their case and their escapes.
    return encode(input, c0_control);
  }
  // Decoded before the check, so an escaped delimiter is caught: "a%2Fb" becomes "a/b" and is
  // refused. A '%' still left afterwards is refused as well.
  std::string host = percent_decode(input);
  if (host.empty()) return std::nullopt;
  for (char& ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f) return std::nullopt;
    ch = lower(ch);
  }
  return host;
}

bool is_single_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }
bool is_double_dot(std::string_view seg) {
  std::string s;
  for (char c : seg) s += lower(c);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// A hierarchical path ("/a/b/../c"), with dot segments removed and each segment encoded.
std::string normalize_path(std::string_view path, bool special) {
  // "/a/b/../c" collects a and b, drops b, adds c and gives "/a/c". Empty segments count, so
  // "/a//b" keeps both slashes.
  std::vector<std::string> segments;
  std::size_t i = 1;  // past the leading slash
  while (true) {
    std::size_t end = i;
    while (end < path.size() && path[end] != '/' && !(special && path[end] == '\\')) ++end;
    std::string_view seg = path.substr(std::min(i, path.size()), end - std::min(i, path.size()));
    bool last = end >= path.size();
    if (is_double_dot(seg)) {
      // At the root there is nothing to drop: "/../x" becomes "/x".
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty one behind, which keeps the closing slash: "/a/b/.."
      // becomes "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, path_set));
    }
    if (last) break;
    i = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string ParsedUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path such as "//x" would be read back as an authority. "foo:/.//x" parses
    // to the path "//x" again, because the dot segment is removed.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Answers nothing for a text without a scheme and a colon, which sorts out ordinary program
// arguments such as "--flag", and for a bad host or port.
std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing controls and blanks go; tabs and line breaks inside are dropped.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  text.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  ParsedUrl url;
  std::size_t i = 0;
  if (text.empty() || !is_alpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  while (i < text.size() &&
         (is_alpha(static_cast<unsigned char>(text[i])) || is_digit(static_cast<unsigned char>(text[i])) ||
          text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  for (std::size_t k = 0; k < i; ++k) url.scheme += lower(text[k]);
  // This view and those cut from it point into text, which must not change from here on.
  std::string_view rest = std::string_view(text).substr(i + 1);

  // Fragment and query first: they end nothing else.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    // A '?' after the '#' belongs to the fragment: "x:y#a?b" has the fragment "a?b" and no query.
    url.fragment = encode(rest.substr(h + 1), fragment_set);
    rest = rest.substr(0, h);
  }
  // Kept raw until the scheme's kind is known, since special schemes also escape the apostrophe.
  std::optional<std::string_view> raw_query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  const int def_port = default_port(url.scheme);
  const bool special = def_port != 0;
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  std::optional<std::string_view> authority;
  if (special && url.scheme != "file") {
    std::size_t k = 0;
    while (k < rest.size() && is_slash(rest[k])) ++k;
    rest.remove_prefix(k);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    authority = rest.substr(0, end);
    rest.remove_prefix(end);
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    authority = rest.substr(0, end);
    rest.remove_prefix(end);
  }

  if (url.scheme == "file") {
    std::string host;
    if (authority) {
      if (authority->find('@') != std::string_view::npos) return std::nullopt;
      if (!authority->empty()) {
        auto h = parse_host(*authority, true);
        if (!h) return std::nullopt;
        host = *h == "localhost" ? "" : *h;
      }
    }
    url.host = host;
  } else if (authority) {
    std::string_view a = *authority;
    // The last '@' ends the user info and the first ':' inside it starts the password: "a@b:c@h"
    // gives user "a%40b", password "c" and host "h".
    if (auto at = a.rfind('@'); at != std::string_view::npos) {
      std::string_view info = a.substr(0, at);
      a = a.substr(at + 1);
      auto colon = info.find(':');
      url.username = encode(info.substr(0, colon), userinfo_set);
      if (colon != std::string_view::npos) url.password = encode(info.substr(colon + 1), userinfo_set);
    }
    std::string_view host_part = a;
    std::optional<std::string_view> port_part;
    // A colon before the closing bracket is part of an IPv6 address: "[::1]" has no port,
    // "[::1]:8080" has 8080.
    auto bracket = a.rfind(']');
    auto colon = a.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      host_part = a.substr(0, colon);
      port_part = a.substr(colon + 1);
    }
    if (port_part && !port_part->empty()) {
      std::uint32_t port = 0;
      for (char c : *port_part) {
        if (!is_digit(static_cast<unsigned char>(c))) return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so a long run of digits cannot overflow the number.
        if (port > 65535) return std::nullopt;
      }
      if (static_cast<int>(port) != def_port) url.port = static_cast<std::uint16_t>(port);
    }
    if (host_part.empty()) {
      if (special) return std::nullopt;
      // An empty host is accepted for other schemes, but not with user info or a port beside it.
      if (!url.username.empty() || !url.password.empty() || url.port) return std::nullopt;
      url.host = "";
    } else {
      auto h = parse_host(host_part, special);
      if (!h) return std::nullopt;
      url.host = *h;
    }
  }

  if (!rest.empty() && is_slash(rest[0]))
    url.path = normalize_path(rest, special);
  else if (special)
    url.path = rest.empty() ? "/" : normalize_path("/" + std::string(rest), special);
  else if (url.host)
    url.path = rest.empty() ? "" : normalize_path("/" + std::string(rest), special);
  else
    url.path = encode(rest, c0_control);  // an opaque path: "mailto:someone@example"

  if (raw_query) url.query = encode(*raw_query, special ? special_query_set : query_set);
  return url;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view s) {
    std::string plus;
    plus.reserve(s.size());
    // Plus signs become blanks before the escapes are decoded, so "1+2" gives "1 2" while "x%2By"
    // gives "x+y".
    for (char c : s) plus += c == '+' ? ' ' : c;
    return percent_decode(plus);
  };
  std::size_t start = 0;
  // A start equal to the size yields an empty pair, which is skipped, and the next step ends the
  // loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      // The first '=' splits: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty value.
      // Repeated names are kept in order.
      auto eq = pair.find('=');
      pairs.emplace_back(decode(pair.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace quillory
