#pragma once
// What the history keeps of a clipboard image: a PNG thumbnail 150 pixels high and the pixels'
// digest in the page, and the owner's PNG file (never decoded and compressed again) here, served
// to the page as the full-size data URL when it asks.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/ipc.hpp"

#include "shell/api/clipboard.hpp"
#include "shell/api/result.hpp"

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
// Part `index` of that data URL: the base64 of at most `part_bytes` bytes of the file, the first
// part with the data URL's prefix; the parts joined in order are the whole.
std::string png_data_url_part(const Bytes& png, std::size_t index, std::size_t part_bytes);
std::size_t png_data_url_part_count(std::size_t png_bytes, std::size_t part_bytes);
std::size_t png_data_url_length(std::size_t png_bytes);

// The page fetches the full-size data URL in parts of this many file bytes, one after the other:
// each part is a short task for the page, which draws frames in between.
inline constexpr std::size_t kOriginalPartBytes = 3u << 19;

// What the page keeps of one image: the header {width, height, and either digest, thumbnail,
// originalLength and originalParts, or error}, the thumbnail data URL and the owner's file.
// An image outside the size limits gets neither (the page skips it); one that cannot be
// processed gets `error`.
struct CapturedImage {
  Json header;
  std::string thumbnail;
  std::shared_ptr<const Bytes> png;  // null without a thumbnail
};

// `file` carries either the pixels or the rows of a sink from thumbnail_rows().
CapturedImage capture_image(ClipboardImageFile file);

// The row sinks a reader makes the thumbnail with while it decodes: none for an image outside
// the size limits or too narrow for a thumbnail.
ImageRowSinkFactory thumbnail_rows();

// Full-size files of the history's images. The page keeps only thumbnails; the files stay here
// under their tickets, for the page to fetch (a save, Smart Paste) or write back, until the page
// says which tickets it still holds.
class KeptOriginals {
 public:
  // The ticket the page fetches the file's parts with: "original-" and a number that grows.
  std::string keep(std::shared_ptr<const Bytes> png);
  // Part `index` of the ticket's data URL, or the error text for the page.
  Result<std::string> part(const std::string& ticket, std::size_t index);
  // The ticket's file, or the error text for the page.
  Result<std::shared_ptr<const Bytes>> file(const std::string& ticket);
  void release(const std::string& ticket);
  // Keeps the files of `tickets` and lets go every other file whose ticket number is at most
  // `up_to` (newer ones are captures the page has not seen yet). Answers how many went.
  std::size_t retain(const std::vector<std::string>& tickets, std::uint64_t up_to);
  std::size_t held() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, std::shared_ptr<const Bytes>>> held_;  // by ticket number
  std::uint64_t next_ = 1;
};

inline constexpr std::string_view kTicketPrefix = "original-";
// The ticket's number, or 0 for a text that is no ticket.
std::uint64_t ticket_number(std::string_view ticket);

inline constexpr const char* kOriginalGoneText = "The full-size clipboard image is no longer held";

}  // namespace quillory
