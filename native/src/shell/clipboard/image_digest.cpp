#include "blake3.h"
#include "shell/api/png.hpp"
#include "shell/api/clipboard.hpp"

namespace quillory {

ClipboardImageDigest digest_of_pixels(const Bytes& rgba) {
  ClipboardImageDigest d;
  d.rgba_bytes = rgba.size();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, rgba.data(), rgba.size());
  blake3_hasher_finalize(&hasher, d.blake3.data(), d.blake3.size());
  return d;
}

Result<ClipboardImageDigest> ClipboardReader::read_image_digest() {
  auto image = read_image();
  if (!image) return make_error(image.error());
  return digest_of_pixels(image->rgba);
}

Result<ClipboardImageFile> ClipboardReader::read_image_file() {
  auto image = read_image();
  if (!image) return make_error(image.error());
  auto png = encode_png_rgba(*image);
  if (!png) return make_error(png.error());
  ClipboardImageFile file{std::move(*image), std::move(*png), {}};
  file.digest = digest_of_pixels(file.image.rgba);
  return file;
}

}  // namespace quillory
