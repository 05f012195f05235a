#pragma once
// Resizes straight RGBA pixels: an area average where the image shrinks, linear interpolation
// where it grows, both with alpha-weighted colours (a transparent pixel's colour counts for nothing).
#include <cstdint>

#include "shell/api/clipboard.hpp"

namespace quillory {

ClipboardImage scale_rgba(const ClipboardImage& source, std::uint32_t width, std::uint32_t height);

}  // namespace quillory
