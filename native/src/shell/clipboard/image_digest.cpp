#include "blake3.h"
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

}  // namespace quillory
