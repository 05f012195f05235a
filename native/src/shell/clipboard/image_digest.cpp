#include "blake3.h"
#include "shell/api/clipboard.hpp"
#include "shell/api/png.hpp"

namespace quillory {

std::array<std::uint8_t, 32> blake3_of(const Bytes& bytes) {
  std::array<std::uint8_t, 32> out{};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

ClipboardImageDigest digest_of_pixels(const Bytes& rgba) { return ClipboardImageDigest{rgba.size(), blake3_of(rgba)}; }

Result<ClipboardImageDigest> ClipboardReader::read_image_digest() {
  auto image = read_image();
  if (!image) return image.failure();
  return digest_of_pixels(image->rgba);
}

Result<ClipboardImageFile> ClipboardReader::read_image_file() {
  auto image = read_image();
  if (!image) return image.failure();
  auto png = encode_png_rgba(*image);
  if (!png) return png.failure();
  ClipboardImageFile file{std::move(*image), std::move(*png), {}};
  file.digest = digest_of_pixels(file.image.rgba);
  return file;
}

ClipboardReader::OwnerWait ClipboardReader::wait_for_new_owner(std::chrono::steady_clock::time_point) {
  return OwnerWait::Unsupported;
}

}  // namespace quillory
