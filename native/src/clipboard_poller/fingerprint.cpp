/*
 * Builds the strings by which two clipboard contents are compared. Text is hashed here, while an
 * image goes through its pixel digest, so both image overloads give one and the same key. The text
 * and image keys are then joined into the one value that stands for the whole clipboard.
 */
#include "clipboard_poller/fingerprint.hpp"

#include <cstdio>

#include "clipboard_poller/siphash.hpp"

namespace quillory {

std::string text_change_key(std::string_view text) {
  SipHash13 h;
  h.update(text.data(), text.size());
  // The way the text's hash marks its end, so "a" + "b" and "ab" never meet.
  const std::uint8_t end = 0xFF;
  h.update(&end, 1);
  // Sixteen digits and the terminating null; %016llx pads with zeros, so the hash part keeps its
  // width.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.finish()));
  return "text:" + std::to_string(text.size()) + ":" + hex;
}

std::string image_change_key(const Bytes& rgba) {
  if (rgba.empty()) return "image:empty";
  return image_change_key(digest_of_pixels(rgba));
}

std::string image_change_key(const ClipboardImageDigest& digest) {
  if (digest.rgba_bytes == 0) return "image:empty";
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two digits a byte, high half first: 0x3F becomes "3f".
  std::string hex;
  hex.reserve(2 * digest.blake3.size());
  for (std::uint8_t b : digest.blake3) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return "image:" + std::to_string(digest.rgba_bytes) + ":" + hex;
}

std::optional<std::string> join_change_keys(const std::optional<std::string>& text_key,
                                            const std::optional<std::string>& image_key) {
  bool has_text = text_key && !text_key->empty();
  bool has_image = image_key && !image_key->empty();
  if (has_text && has_image) return *text_key + "_" + *image_key;
  if (has_text) return *text_key;
  if (has_image) return *image_key;
  return std::nullopt;
}

}  // namespace quillory
