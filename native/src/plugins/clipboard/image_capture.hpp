#pragma once
// What the page keeps of a clipboard image: the owner's PNG file as the full-size data URL (it is
// never decoded and compressed again), a PNG thumbnail 150 pixels high and the pixels' digest.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/api/ipc.hpp"

#include "shell/api/clipboard.hpp"

namespace quillory {

inline constexpr std::uint32_t kThumbnailHeight = 150;
inline constexpr std::uint32_t kMaxImageDimension = 8000;
// No thumbnail wider than the widest image taken: a long strip keeps this width and its ratio.
inline constexpr std::uint32_t kMaxThumbnailWidth = 8000;

struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// height 150 and the width the ratio gives (rounded, halves up); a width of 0 means no thumbnail.
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height);

// "blake3:" width "x" height ":" and the 64 hex digits of the pixels' BLAKE3 hash.
std::string image_digest_text(std::uint32_t width, std::uint32_t height, const ClipboardImageDigest& digest);

std::string png_data_url(const Bytes& png);
// The same data URL in parts of the base64 of at most `part_bytes` bytes of the file each.
std::vector<std::string> png_data_url_parts(const Bytes& png, std::size_t part_bytes);

// The full-size data URL travels to the page in parts of this many file bytes: each part is one
// short task for the page, which can draw frames in between.
inline constexpr std::size_t kOriginalPartBytes = 3u << 20;

// What the page keeps of one image: the header {width, height, and either digest,
// thumbnailLength and originalLength, or error}, the thumbnail data URL and the full-size one.
// An image outside the size limits gets neither (the page skips it); one that cannot be
// processed gets `error`.
struct CapturedImage {
  Json header;
  std::string thumbnail;
  std::vector<std::string> original;  // the full-size data URL's parts, in order
};

CapturedImage capture_image(ClipboardImageFile file);

}  // namespace quillory
