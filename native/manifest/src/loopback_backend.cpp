/*
 * Keeps at most one admitted backend and one completion address for the whole process and works
 * them into the page's policy and script. The parse functions check the text and store nothing;
 * the admit functions store what they are given without checking it. A caller therefore parses
 * first, admits the result, and only then lets the policy and script be built. With nothing
 * admitted the policy comes back unchanged and the script is empty.
 */
#include "manifest/loopback_backend.hpp"

#include <mutex>

namespace quillory {
namespace {

constexpr std::string_view kPrefix = "http://127.0.0.1:";

// Function-local statics are created on first use, so the mutex and both slots work whatever the
// order of static initialisation.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::optional<LoopbackBackend>& slot() {
  static std::optional<LoopbackBackend> admitted;
  return admitted;
}

std::optional<std::string>& completion_slot() {
  static std::optional<std::string> admitted;
  return admitted;
}

// True for an empty text, which is why the callers test for emptiness first.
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

bool is_loopback_origin(std::string_view url) {
  if (!url.starts_with(kPrefix)) return false;
  auto port = url.substr(kPrefix.size());
  // The five-digit limit comes before stoi, whose argument is then at most 99999 and cannot
  // overflow; 65536 is refused by the last test. No path or trailing slash passes.
  return !port.empty() && port.size() <= 5 && all_of(port, is_digit) && std::stoi(std::string(port)) <= 65535;
}

std::optional<LoopbackBackend> parse_loopback_backend(std::string_view url, std::string_view anon_key) {
  if (!is_loopback_origin(url)) return std::nullopt;
  // The key is written into a script: only the characters of a JWT.
  if (anon_key.empty() || anon_key.size() > 4096 || !all_of(anon_key, is_token_char)) return std::nullopt;
  return LoopbackBackend{std::string(url), std::string(anon_key)};
}

void admit_loopback_backend(LoopbackBackend backend) {
  std::lock_guard guard(lock());
  slot() = std::move(backend);
}

std::optional<std::string> parse_loopback_completion(std::string_view url) {
  if (!is_loopback_origin(url)) return std::nullopt;
  return std::string(url);
}

// The value is later pasted into script text unescaped, so it has to come from
// parse_loopback_completion.
void admit_loopback_completion(std::string url) {
  std::lock_guard guard(lock());
  completion_slot() = std::move(url);
}

const std::optional<std::string>& admitted_loopback_completion() {
  std::lock_guard guard(lock());
  // The lock ends with this return while the reference lives on, so the slot must be set before
  // readers start.
  return completion_slot();
}

const std::optional<LoopbackBackend>& admitted_loopback_backend() {
  // Written once during start-up, before the page loads; read afterwards.
  std::lock_guard guard(lock());
  return slot();
}

CspPolicy csp_with_loopback_backend(CspPolicy policy) {
  std::vector<std::string> extra;
  if (const auto& backend = admitted_loopback_backend()) {
    extra.push_back(backend->url);
    extra.push_back("ws://" + backend->url.substr(std::string_view("http://").size()));
  }
  if (const auto& completion = admitted_loopback_completion()) extra.push_back(*completion);
  if (extra.empty()) return policy;
  for (auto& [name, sources] : policy) {
    if (name == "connect-src") {
      sources.insert(sources.end(), extra.begin(), extra.end());
      return policy;
    }
  }
  // A new connect-src replaces the fallback to default-src, so the page's own origin has to be
  // named again.
  extra.insert(extra.begin(), "'self'");
  policy.emplace_back("connect-src", std::move(extra));
  return policy;
}

// defineProperty makes the properties read-only by default and freeze does the same for the
// object's fields, so page code cannot swap the address. Each statement ends in ";" and the two
// can simply be joined.
std::string loopback_backend_script() {
  std::string script;
  if (const auto& backend = admitted_loopback_backend())
    script += "Object.defineProperty(window, '__QUILLORY_TEST_BACKEND__', { value: Object.freeze({ url: '" +
              backend->url + "', anonKey: '" + backend->anon_key + "' }) });";
  if (const auto& completion = admitted_loopback_completion())
    script += "Object.defineProperty(window, '__QUILLORY_TEST_COMPLETION__', { value: Object.freeze({ url: '" +
              *completion + "' }) });";
  return script;
}

}  // namespace quillory
