#pragma once
// A loopback stand-in of the hosted backend, admitted only by automation sessions of test builds:
// its address joins the page's connect sources and the opener's sign-in scope, and the page is told
// to use it in place of the configured backend.
#include <optional>
#include <string>
#include <string_view>

#include "manifest/config.hpp"

namespace quillory {

struct LoopbackBackend {
  std::string url;       // "http://127.0.0.1:PORT"
  std::string anon_key;  // the stand-in's public key (a JWT)
};

// The address and key when both have the only accepted form; nothing otherwise.
std::optional<LoopbackBackend> parse_loopback_backend(std::string_view url, std::string_view anon_key);

void admit_loopback_backend(LoopbackBackend backend);
const std::optional<LoopbackBackend>& admitted_loopback_backend();

// A loopback stand-in of the Smart Paste completion service, admitted the same way.
std::optional<std::string> parse_loopback_completion(std::string_view url);
void admit_loopback_completion(std::string url);
const std::optional<std::string>& admitted_loopback_completion();

// The policy with the admitted backend's http and ws origins and the admitted completion service's
// origin added to connect-src.
CspPolicy csp_with_loopback_backend(CspPolicy policy);

// The page-side announcement of the admitted backend and completion service (script statements), or "".
std::string loopback_backend_script();

}  // namespace quillory
