#pragma once
// PNG files to straight RGBA pixels and back (libpng's simplified interface).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Decodes a PNG file handed over in pieces as they arrive into the same straight RGBA rows as
// decode_png_rgba, and gives them to a sink top to bottom, once each, without holding the image.
// (An interlaced file is the exception: its rows are complete only at the last pass, so it is
// kept and decoded whole once it is all there.) The image data is read to its end, its checks
// included, and nothing after it, as decode_png_rgba reads no further either. Rows may reach the
// sink on a thread of the decoder's own (16-bit files), one at a time and in order.
class PngRowDecoder {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // The image's size, before its first row.
    virtual void begin(std::uint32_t width, std::uint32_t height) = 0;
    // width x 4 bytes.
    virtual void row(const std::uint8_t* rgba) = 0;
  };

  explicit PngRowDecoder(Sink& sink, std::uint64_t max_pixels = kMaxDecodedPixels);
  ~PngRowDecoder();
  PngRowDecoder(const PngRowDecoder&) = delete;
  PngRowDecoder& operator=(const PngRowDecoder&) = delete;

  // The next piece of the file; after an error the decode is over and every later call answers it.
  VoidResult feed(const std::uint8_t* data, std::size_t size);
  // The file is all there: an error unless every row came.
  VoidResult finish();

  struct State;  // reached by libpng's callbacks

 private:
  std::unique_ptr<State> state_;
};

struct PngWriteOptions {
  // A bKGD chunk: the colour a viewer without alpha shows behind the image.
  std::optional<std::array<std::uint8_t, 3>> background;
  int compression_level = -1;  // zlib's level; -1 keeps libpng's default
};
Result<Bytes> encode_png_rgba(const ClipboardImage& image, const PngWriteOptions& options = {});

}  // namespace quillory
