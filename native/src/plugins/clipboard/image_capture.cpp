/*
 * Turns a clipboard image into a JSON header with size and digest, a small PNG thumbnail as a data
 * URL, and the full PNG file. thumbnail_rows can scale the thumbnail while the image is being
 * decoded; capture_image takes that result when the sizes agree and otherwise scales the pixels
 * itself. KeptOriginals holds the full files under rising ticket numbers and serves them whole or
 * as pieces of a data URL. Its look-ups rely on the list staying sorted by number, and its mutex
 * guards that list.
 */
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

// Four characters for each started group of three bytes: 3 bytes give 4, 4 bytes give 8, none give
// 0.
std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Every 12-bit group as its two characters: one table look-up for each two of them.
const std::array<std::uint16_t, 4096>& pair_table() {
  static const std::array<std::uint16_t, 4096> table = [] {
    std::array<std::uint16_t, 4096> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      char two[2] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
      // Copying the two characters as bytes keeps their order on any byte order, as long as
      // base64_into copies them out the same way.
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
    // Three bytes make 24 bits, looked up as two halves of 12. "Man" is 0x4d616e: 0x4d6 gives "TW"
    // and 0x16e gives "Fu".
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, &pairs[v >> 12], 2);
    std::memcpy(o + 2, &pairs[v & 0xfff], 2);
  }
  // One or two bytes are left over; the second is read only if it exists. A lone 'M' (0x4d)
  // becomes "TQ==".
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

// Fixes the height and derives the width, or, if that is too wide, fixes the width and derives the
// height from the original size. The height is at least 1, but a very narrow image can yield width
// 0, which callers must check. Zero input returns a default ThumbnailSize.
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  // Widened to 64 bits before multiplying, as the product may not fit in 32.
  const std::uint64_t w = rounded_quotient(std::uint64_t{width} * kThumbnailHeight, height);
  if (w <= kMaxThumbnailWidth) return {static_cast<std::uint32_t>(w), kThumbnailHeight};
  const std::uint64_t h = rounded_quotient(std::uint64_t{kMaxThumbnailWidth} * height, width);
  return {kMaxThumbnailWidth, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, h))};
}

std::string image_digest_text(std::uint32_t width, std::uint32_t height, const ClipboardImageDigest& digest) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "blake3:" + std::to_string(width) + "x" + std::to_string(height) + ":";
  for (std::uint8_t b : digest.blake3) {
    // High half first, so 0x0a is written "0a".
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

// Must agree with what png_data_url builds, as the header announces this length before the text is
// made.
std::size_t png_data_url_length(std::size_t png_bytes) { return kPngPrefix.size() + base64_length(png_bytes); }

// Parts start on whole groups of three bytes, so each one's base64 stands on its own.
static std::size_t whole_groups(std::size_t part_bytes) { return std::max<std::size_t>(3, part_bytes / 3 * 3); }

// Rounds up, with at least one part so that an empty file still yields the prefix. With part_bytes
// 10 the step is 9, and 20 bytes make three parts of 9, 9 and 2.
std::size_t png_data_url_part_count(std::size_t png_bytes, std::size_t part_bytes) {
  const std::size_t step = whole_groups(part_bytes);
  return std::max<std::size_t>(1, (png_bytes + step - 1) / step);
}

// Joined in order, the parts equal png_data_url. Since the step is a multiple of three, padding
// can appear only in the last part.
std::string png_data_url_part(const Bytes& png, std::size_t index, std::size_t part_bytes) {
  const std::size_t step = whole_groups(part_bytes);
  // An index just past the end is clamped to an empty part, so the subtraction below cannot wrap.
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
  // The rows were scaled for one source size; capture_image asks this before using them for its
  // image.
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
    // The same conditions under which capture_image gives up on a thumbnail, so no rows are scaled
    // for nothing.
    if (!in_limits(width, height) || size.width == 0) return nullptr;
    return std::make_shared<ThumbnailRows>(width, height, size);
  };
}

// A set `png` marks success. An image outside the limits returns its size alone, without an error
// text; a thumbnail that cannot be made adds "error".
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
  // Gives null for a missing sink or one of another type, and the thumbnail is then scaled from
  // the full pixels.
  auto* rows = dynamic_cast<ThumbnailRows*>(file.rows.get());
  auto thumbnail = encode_png_rgba(
      rows && rows->made_for(image.width, image.height) ? rows->take() : scale_rgba(image, size.width, size.height));
  if (!thumbnail) {
    out.header["error"] = thumbnail.error();
    return out;
  }
  out.header["digest"] = image_digest_text(image.width, image.height, file.digest);
  // Frees the pixels before the texts are built, which lowers the peak memory. `image` refers into
  // `file`, so its pixels are gone from here on.
  file.image.rgba = Bytes();  // done with
  file.rows.reset();
  out.thumbnail = png_data_url(*thumbnail);
  out.header["thumbnailLength"] = out.thumbnail.size();
  // The sizes must be read before file.png is moved away below.
  out.header["originalLength"] = png_data_url_length(file.png.size());
  out.header["originalParts"] = png_data_url_part_count(file.png.size(), kOriginalPartBytes);
  out.png = std::make_shared<const Bytes>(std::move(file.png));
  return out;
}

// Returns 0 for anything that is not a valid ticket. Leading zeros are refused, so a number has
// just one spelling.
std::uint64_t ticket_number(std::string_view ticket) {
  if (!ticket.starts_with(kTicketPrefix)) return 0;
  ticket.remove_prefix(kTicketPrefix.size());
  // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so the loop
  // cannot overflow.
  if (ticket.empty() || ticket.size() > 19 || ticket.front() == '0') return 0;
  std::uint64_t n = 0;
  for (char c : ticket) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string KeptOriginals::keep(std::shared_ptr<const Bytes> png) {
  std::lock_guard lock(mutex_);
  // Taking the number and appending under one lock keeps held_ sorted.
  const std::uint64_t n = next_++;
  held_.emplace_back(n, std::move(png));
  return std::string(kTicketPrefix) + std::to_string(n);
}

Result<std::shared_ptr<const Bytes>> KeptOriginals::file(const std::string& ticket) {
  const std::uint64_t n = ticket_number(ticket);
  std::lock_guard lock(mutex_);
  // Tickets are kept in the order they were given: a binary search finds one among thousands.
  auto it = std::lower_bound(held_.begin(), held_.end(), n, [](const auto& h, std::uint64_t v) { return h.first < v; });
  if (n == 0 || it == held_.end() || it->first != n) return make_error(kOriginalGoneText);
  // The caller shares ownership, so the bytes stay valid even if the ticket is released meanwhile.
  return it->second;
}

// An unknown or already released ticket is ignored.
void KeptOriginals::release(const std::string& ticket) {
  const std::uint64_t n = ticket_number(ticket);
  std::shared_ptr<const Bytes> gone;
  {
    std::lock_guard lock(mutex_);
    auto it =
        std::lower_bound(held_.begin(), held_.end(), n, [](const auto& h, std::uint64_t v) { return h.first < v; });
    if (n == 0 || it == held_.end() || it->first != n) return;
    // Moved out so that the file is freed after the lock is dropped, without holding up other
    // callers.
    gone = std::move(it->second);
    held_.erase(it);
  }
  // Trimming the heap is not free: only when a file really went (and no fetch still reads it).
  if (gone.use_count() == 1) {
    gone.reset();
    release_freed_memory();
  }
}

// Drops each file numbered up to up_to that is not listed; newer ones stay, since the caller's
// list may predate them. Holding 1 to 4, a list of 2 with up_to 3 drops 1 and 3 and returns 2.
// Malformed tickets are skipped.
std::size_t KeptOriginals::retain(const std::vector<std::string>& tickets, std::uint64_t up_to) {
  std::vector<std::uint64_t> wanted;
  wanted.reserve(tickets.size());
  for (const auto& t : tickets)
    if (const auto n = ticket_number(t)) wanted.push_back(n);
  // binary_search below needs sorted input, and the tickets may come in any order.
  std::sort(wanted.begin(), wanted.end());
  std::vector<std::shared_ptr<const Bytes>> gone;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(held_, [&](auto& h) {
      if (h.first > up_to || std::binary_search(wanted.begin(), wanted.end(), h.first)) return false;
      gone.push_back(std::move(h.second));
      return true;
    });
  }
  // The files go here, outside the lock, and their pages back to the system with them.
  const std::size_t released = gone.size();
  gone.clear();
  if (released > 0) release_freed_memory();
  return released;
}

std::size_t KeptOriginals::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

// The lock is held only inside file(), so the encoding does not block other callers; the shared
// pointer keeps the bytes alive. A part number past the end gets the same error as a missing
// ticket.
Result<std::string> KeptOriginals::part(const std::string& ticket, std::size_t index) {
  auto png = file(ticket);
  if (!png) return make_error(png.error());
  if (index >= png_data_url_part_count((*png)->size(), kOriginalPartBytes)) return make_error(kOriginalGoneText);
  return png_data_url_part(**png, index, kOriginalPartBytes);
}

}  // namespace quillory
