#include "shell/clipboard/kept_content.hpp"

#include <cstddef>

namespace quillory::x11 {

namespace {

// The white space the page's trim() removes: Unicode's White_Space, the line terminators and the BOM.
bool is_trimmed_space(std::uint32_t cp) {
  if (cp >= 0x09 && cp <= 0x0d) return true;
  if (cp >= 0x2000 && cp <= 0x200a) return true;
  switch (cp) {
    case 0x20:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
    case 0xfeff:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool capturable_text(const std::string& text) {
  // The reads hand over valid UTF-8; anything that is not a white-space code point counts.
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    if (i + n > text.size()) return true;
    std::uint32_t cp = n == 1 ? b : b & (0xff >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    if (!is_trimmed_space(cp)) return true;
    i += n;
  }
  return false;
}

bool capturable_image(std::uint32_t width, std::uint32_t height) {
  return width >= 1 && width <= 8000 && height >= 1 && height <= 8000;
}

void ContentKeeper::switch_to(OwnershipId ownership) {
  if (ownership == ownership_) return;
  ownership_ = ownership;
  secret_ = false;
  kept_ = {};
}

void ContentKeeper::read_text(OwnershipId ownership, const std::string& text) {
  switch_to(ownership);
  if (secret_) return;
  if (capturable_text(text))
    kept_.text = text;
  else
    kept_.text.reset();
}

void ContentKeeper::read_image(OwnershipId ownership, std::shared_ptr<const Bytes> png, std::uint32_t width,
                               std::uint32_t height) {
  switch_to(ownership);
  if (secret_) return;
  if (png && capturable_image(width, height))
    kept_.png = std::move(png);
  else
    kept_.png.reset();
}

void ContentKeeper::missed_text(OwnershipId ownership) {
  switch_to(ownership);
  kept_.text.reset();
}

void ContentKeeper::missed_image(OwnershipId ownership) {
  switch_to(ownership);
  kept_.png.reset();
}

void ContentKeeper::secret(OwnershipId ownership) {
  switch_to(ownership);
  secret_ = true;
  kept_ = {};
}

std::optional<KeptClipboard> ContentKeeper::owner_changed(OwnerChange change, OwnershipId ended) {
  std::optional<KeptClipboard> restore;
  if (change == OwnerChange::OwnerGone && ended == ownership_ && !secret_ && !kept_.empty()) restore = std::move(kept_);
  kept_ = {};
  secret_ = false;
  return restore;
}

}  // namespace quillory::x11
