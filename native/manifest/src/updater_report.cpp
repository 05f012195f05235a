/*
 * Reduces a loopback report URL to its origin and adds that origin to a policy's connect-src list.
 * The second function relies on the first as its gate: a URL that fails a check there leaves the
 * policy unchanged. The path is checked but not kept.
 */
#include "manifest/updater_report.hpp"

namespace quillory {
namespace {

constexpr std::string_view kPrefix = "http://127.0.0.1:";

bool is_path_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

std::optional<std::string> loopback_report_origin(std::string_view report_url) {
  if (!report_url.starts_with(kPrefix)) return std::nullopt;
  auto rest = report_url.substr(kPrefix.size());
  auto slash = rest.find('/');
  auto port = rest.substr(0, slash);
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  // The checks above leave one to five digits, so stoi cannot throw.
  if (std::stoi(std::string(port)) > 65535) return std::nullopt;
  if (slash != std::string_view::npos)
    for (char c : rest.substr(slash))
      if (!is_path_char(c)) return std::nullopt;
  return std::string(kPrefix) + std::string(port);
}

CspPolicy csp_with_updater_report(CspPolicy policy, std::string_view report_url) {
  auto origin = loopback_report_origin(report_url);
  if (!origin) return policy;
  for (auto& [name, sources] : policy) {
    if (name == "connect-src") {
      sources.push_back(*origin);
      return policy;
    }
  }
  policy.emplace_back("connect-src", std::vector<std::string>{"'self'", *origin});
  return policy;
}

}  // namespace quillory
