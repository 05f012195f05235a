#pragma once
// Limits on what one page request may carry, checked before the request is read or parsed:
// a hostile or broken page must not exhaust the host's memory or stack.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillory {

// Bodies: room for a 64 MiB image as bytes, or as base64 inside JSON, with slack.
inline constexpr std::uint64_t kMaxIpcBodyBytes = 256ull << 20;
// The arguments header of a bytes request holds a few small named values.
inline constexpr std::size_t kMaxIpcArgsHeaderBytes = 64u << 10;
// The page's own values nest a handful of levels; anything deeper is refused before parsing.
inline constexpr std::size_t kMaxIpcJsonDepth = 64;

// Nesting depth of the JSON text's arrays and objects (brackets inside strings do not count),
// or nullopt as soon as it passes `limit`. Does not validate the text otherwise.
std::optional<std::size_t> json_depth_within(std::string_view text, std::size_t limit);

std::string ipc_body_too_large_text(const std::string& command);
std::string ipc_args_header_too_large_text(const std::string& command);
std::string ipc_too_deep_text(const std::string& command);

}  // namespace quillory
