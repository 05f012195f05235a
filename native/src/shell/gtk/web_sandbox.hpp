#pragma once
// Whether the web process runs in WebKit's sandbox (bubblewrap with a filtered D-Bus proxy).
#include <functional>
#include <string>

#include "shell/api/result.hpp"

namespace quillory {

// The person's explicit consent to run the page without the sandbox where it cannot run.
inline constexpr const char* kAllowUnsandboxedVar = "QUILLORY_ALLOW_UNSANDBOXED";

// Tries the sandbox's own tool once: an empty text when it works, else why it does not.
using SandboxProbe = std::function<std::string()>;
std::string probe_bubblewrap();

// true: sandboxed; false: unsandboxed, with the consent variable set to 1 (one log line says
// so); an error when the sandbox cannot run and nobody consented.
Result<bool> decide_web_sandbox(const SandboxProbe& probe = probe_bubblewrap);

}  // namespace quillory
