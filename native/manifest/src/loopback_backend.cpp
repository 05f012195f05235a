#include "manifest/loopback_backend.hpp"

#include <mutex>

namespace quillory {
namespace {

constexpr std::string_view kPrefix = "http://127.0.0.1:";

std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::optional<LoopbackBackend>& slot() {
  static std::optional<LoopbackBackend> admitted;
  return admitted;
}

bool all_of(std::string_view text, bool (*ok)(char)) {
  for (char c : text)
    if (!ok(c)) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_token_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
}

}  // namespace

std::optional<LoopbackBackend> parse_loopback_backend(std::string_view url, std::string_view anon_key) {
  if (!url.starts_with(kPrefix)) return std::nullopt;
  auto port = url.substr(kPrefix.size());
  if (port.empty() || port.size() > 5 || !all_of(port, is_digit) || std::stoi(std::string(port)) > 65535) return std::nullopt;
  // The key is written into a script: only the characters of a JWT.
  if (anon_key.empty() || anon_key.size() > 4096 || !all_of(anon_key, is_token_char)) return std::nullopt;
  return LoopbackBackend{std::string(url), std::string(anon_key)};
}

void admit_loopback_backend(LoopbackBackend backend) {
  std::lock_guard guard(lock());
  slot() = std::move(backend);
}

const std::optional<LoopbackBackend>& admitted_loopback_backend() {
  // Written once during start-up, before the page loads; read afterwards.
  std::lock_guard guard(lock());
  return slot();
}

CspPolicy csp_with_loopback_backend(CspPolicy policy) {
  const auto& backend = admitted_loopback_backend();
  if (!backend) return policy;
  std::string ws = "ws://" + backend->url.substr(std::string_view("http://").size());
  for (auto& [name, sources] : policy) {
    if (name == "connect-src") {
      sources.push_back(backend->url);
      sources.push_back(ws);
      return policy;
    }
  }
  policy.emplace_back("connect-src", std::vector<std::string>{"'self'", backend->url, ws});
  return policy;
}

std::string loopback_backend_script() {
  const auto& backend = admitted_loopback_backend();
  if (!backend) return "";
  return "Object.defineProperty(window, '__QUILLORY_TEST_BACKEND__', { value: Object.freeze({ url: '" + backend->url +
         "', anonKey: '" + backend->anon_key + "' }) });";
}

}  // namespace quillory
