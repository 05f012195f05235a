#include "plugins/clipboard/image_capture.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/freed_memory.hpp"
#include "plugins/clipboard/image_scale.hpp"
#include "shell/api/png.hpp"

namespace quillory {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kPngPrefix = "data:image/png;base64,";

std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Every 12-bit group as its two characters: one table look-up for each two of them.
const std::array<std::uint16_t, 4096>& pair_table() {
  static const std::array<std::uint16_t, 4096> table = [] {
    std::array<std::uint16_t, 4096> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      char two[2] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
      std::memcpy(&t[i], two, 2);
    }
    return t;
  }();
  return table;
}

// Writes base64_length(size) characters at `o`.
void base64_into(const std::uint8_t* in, std::size_t size, char* o) {
  const std::uint16_t* pairs = pair_table().data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, &pairs[v >> 12], 2);
    std::memcpy(o + 2, &pairs[v & 0xfff], 2);
  }
  if (const std::size_t rest = size - i; rest > 0) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

void append_base64(const Bytes& in, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + base64_length(in.size()));
  base64_into(in.data(), in.size(), out.data() + start);
}

// n / d rounded to the nearest integer, halves up.
std::uint64_t rounded_quotient(std::uint64_t n, std::uint64_t d) { return (2 * n + d) / (2 * d); }

}  // namespace

ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  const std::uint64_t w = rounded_quotient(std::uint64_t{width} * kThumbnailHeight, height);
  if (w <= kMaxThumbnailWidth) return {static_cast<std::uint32_t>(w), kThumbnailHeight};
  const std::uint64_t h = rounded_quotient(std::uint64_t{kMaxThumbnailWidth} * height, width);
  return {kMaxThumbnailWidth, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, h))};
}

std::string image_digest_text(std::uint32_t width, std::uint32_t height, const ClipboardImageDigest& digest) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "blake3:" + std::to_string(width) + "x" + std::to_string(height) + ":";
  for (std::uint8_t b : digest.blake3) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string png_data_url(const Bytes& png) {
  std::string out;
  out.reserve(kPngPrefix.size() + base64_length(png.size()));
  out.assign(kPngPrefix);
  append_base64(png, out);
  return out;
}

std::size_t png_data_url_length(std::size_t png_bytes) { return kPngPrefix.size() + base64_length(png_bytes); }

// Parts start on whole groups of three bytes, so each one's base64 stands on its own.
static std::size_t whole_groups(std::size_t part_bytes) { return std::max<std::size_t>(3, part_bytes / 3 * 3); }

std::size_t png_data_url_part_count(std::size_t png_bytes, std::size_t part_bytes) {
  const std::size_t step = whole_groups(part_bytes);
  return std::max<std::size_t>(1, (png_bytes + step - 1) / step);
}

std::string png_data_url_part(const Bytes& png, std::size_t index, std::size_t part_bytes) {
  const std::size_t step = whole_groups(part_bytes);
  const std::size_t at = std::min(png.size(), index * step);
  const std::size_t n = std::min(step, png.size() - at);
  std::string part = index == 0 ? std::string(kPngPrefix) : std::string();
  const std::size_t start = part.size();
  part.resize(start + base64_length(n));
  base64_into(png.data() + at, n, part.data() + start);
  return part;
}

namespace {

bool in_limits(std::uint32_t width, std::uint32_t height) {
  return width >= 1 && width <= kMaxImageDimension && height >= 1 && height <= kMaxImageDimension;
}

class ThumbnailRows final : public ImageRowSink {
 public:
  ThumbnailRows(std::uint32_t width, std::uint32_t height, ThumbnailSize size)
      : width_(width), height_(height), scaler_(width, height, size.width, size.height) {}
  void row(const std::uint8_t* rgba) override { scaler_.add_row(rgba); }
  bool made_for(std::uint32_t width, std::uint32_t height) const { return width == width_ && height == height_; }
  ClipboardImage take() { return scaler_.take(); }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  RowScaler scaler_;
};

}  // namespace

ImageRowSinkFactory thumbnail_rows() {
  return [](std::uint32_t width, std::uint32_t height) -> std::shared_ptr<ImageRowSink> {
    const ThumbnailSize size = thumbnail_size(width, height);
    if (!in_limits(width, height) || size.width == 0) return nullptr;
    return std::make_shared<ThumbnailRows>(width, height, size);
  };
}

CapturedImage capture_image(ClipboardImageFile file) {
  const ClipboardImage& image = file.image;
  CapturedImage out;
  out.header = {{"width", image.width}, {"height", image.height}};
  if (!in_limits(image.width, image.height)) return out;
  const ThumbnailSize size = thumbnail_size(image.width, image.height);
  // A 1 x 400 strip rounds to a thumbnail 0 pixels wide, which cannot be encoded.
  if (size.width == 0) {
    out.header["error"] = "Failed to generate thumbnail blob";
    return out;
  }
  auto* rows = dynamic_cast<ThumbnailRows*>(file.rows.get());
  auto thumbnail = encode_png_rgba(rows && rows->made_for(image.width, image.height)
                                       ? rows->take()
                                       : scale_rgba(image, size.width, size.height));
  if (!thumbnail) {
    out.header["error"] = thumbnail.error();
    return out;
  }
  out.header["digest"] = image_digest_text(image.width, image.height, file.digest);
  file.image.rgba = Bytes();  // done with
  file.rows.reset();
  out.thumbnail = png_data_url(*thumbnail);
  out.header["thumbnailLength"] = out.thumbnail.size();
  out.header["originalLength"] = png_data_url_length(file.png.size());
  out.header["originalParts"] = png_data_url_part_count(file.png.size(), kOriginalPartBytes);
  out.png = std::make_shared<const Bytes>(std::move(file.png));
  return out;
}

std::string KeptOriginals::keep(std::shared_ptr<const Bytes> png) {
  std::lock_guard lock(mutex_);
  std::string ticket = "original-" + std::to_string(next_++);
  held_.emplace_back(ticket, std::move(png));
  while (held_.size() > kHeld) held_.pop_front();
  return ticket;
}

void KeptOriginals::release(const std::string& ticket) {
  std::size_t released = 0;
  {
    std::lock_guard lock(mutex_);
    released = std::erase_if(held_, [&](const auto& h) { return h.first == ticket; });
  }
  // Trimming the heap is not free: only when a file really went.
  if (released > 0) release_freed_memory();
}

Result<std::string> KeptOriginals::part(const std::string& ticket, std::size_t index) {
  std::shared_ptr<const Bytes> png;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == ticket; });
    if (it == held_.end()) return make_error(kOriginalGoneText);
    png = it->second;
    const std::size_t parts = png_data_url_part_count(png->size(), kOriginalPartBytes);
    if (index >= parts) return make_error(kOriginalGoneText);
    if (index + 1 == parts) held_.erase(it);
  }
  std::string part = png_data_url_part(*png, index, kOriginalPartBytes);
  // The last part: the file goes with `png` here, and with it the last of the image.
  if (png.use_count() == 1) {
    png.reset();
    release_freed_memory();
  }
  return part;
}

}  // namespace quillory
