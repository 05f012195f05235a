#pragma once
// The change fingerprint: a short text that differs whenever the clipboard text or image does.
// It never leaves the poller.
#include <optional>
#include <string>
#include <string_view>

#include "shell/api/clipboard.hpp"

namespace quillory {

// "text:" + byte count + ":" + 16 hex digits of SipHash-1-3 (zero key) over the bytes and 0xFF.
std::string text_change_key(std::string_view text);
// "image:" + byte count + ":" + 64 hex digits of BLAKE3 over the RGBA bytes; "image:empty" for none.
std::string image_change_key(const Bytes& rgba);
// The same key from the pixels' digest.
std::string image_change_key(const ClipboardImageDigest& digest);
// Both keys joined by "_", one alone, or nothing; an empty key counts as absent.
std::optional<std::string> join_change_keys(const std::optional<std::string>& text_key,
                                            const std::optional<std::string>& image_key);

}  // namespace quillory
