#pragma once
// PNG files to straight RGBA pixels and back (libpng's simplified interface).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "shell/api/clipboard.hpp"

namespace quillory {

// The eight bytes every PNG file starts with.
bool has_png_signature(const std::uint8_t* data, std::size_t size);
inline bool has_png_signature(const Bytes& b) { return has_png_signature(b.data(), b.size()); }

// Above this many pixels an image is refused before any pixel memory is taken (8192 x 8192).
inline constexpr std::uint64_t kMaxDecodedPixels = 8192ull * 8192ull;

// Spare capacity after the decoded pixels' buffer, enough for an answer's size header.
inline constexpr std::size_t kDecodedHeadroom = 16;

// Checks the signature and the header only (size, colour type), without decoding pixels.
VoidResult check_png_header(const Bytes& png);
Result<ClipboardImage> decode_png_rgba(const std::uint8_t* data, std::size_t size,
                                       std::uint64_t max_pixels = kMaxDecodedPixels);

struct PngWriteOptions {
  // A bKGD chunk: the colour a viewer without alpha shows behind the image.
  std::optional<std::array<std::uint8_t, 3>> background;
  int compression_level = -1;  // zlib's level; -1 keeps libpng's default
};
Result<Bytes> encode_png_rgba(const ClipboardImage& image, const PngWriteOptions& options = {});

}  // namespace quillory
