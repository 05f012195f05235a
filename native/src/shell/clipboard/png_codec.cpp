#include "shell/api/png.hpp"

#include <png.h>

#include <cstring>
#include <optional>
#include <string>

#include "shell/clipboard/large_buffer.hpp"

namespace quillory {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Frees whatever libpng still holds when a read stops early.
struct ImageGuard {
  png_image* image;
  ~ImageGuard() { png_image_free(image); }
};

std::string message_of(const png_image& image) {
  std::string m(image.message);
  return m.empty() ? std::string("unknown libpng error") : m;
}

}  // namespace

bool has_png_signature(const std::uint8_t* data, std::size_t size) {
  return size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0;
}

VoidResult check_png_header(const Bytes& png) {
  if (!has_png_signature(png)) return make_error("The image data is not a PNG file");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ImageGuard guard{&image};
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return make_error("The PNG image could not be read: " + message_of(image));
  return {};
}

Result<ClipboardImage> decode_png_rgba(const std::uint8_t* data, std::size_t size, std::uint64_t max_pixels) {
  if (!has_png_signature(data, size)) return make_error("The clipboard image is not a PNG file");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ImageGuard guard{&image};
  if (!png_image_begin_read_from_memory(&image, data, size))
    return make_error("The clipboard image could not be decoded: " + message_of(image));
  std::uint64_t pixels = static_cast<std::uint64_t>(image.width) * image.height;
  if (image.width == 0 || image.height == 0 || pixels > max_pixels)
    return make_error("The clipboard image is too large to decode (" + std::to_string(image.width) + "x" +
                      std::to_string(image.height) + " pixels)");
  image.format = PNG_FORMAT_RGBA;
  ClipboardImage out;
  out.width = image.width;
  out.height = image.height;
  // Room for a small header in front: the page's answer (size, then pixels) is then built in
  // place, without a second buffer of the image's size.
  reserve_large(out.rgba, static_cast<std::size_t>(pixels) * 4 + kDecodedHeadroom);
  out.rgba.resize(static_cast<std::size_t>(pixels) * 4);
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr))
    return make_error("The clipboard image could not be decoded: " + message_of(image));
  return out;
}

struct PngRowDecoder::State {
  Sink& sink;
  std::uint64_t max_pixels;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::optional<std::string> failure;  // the decode is over with this error
  std::string libpng_message;          // libpng's own text of the error that stopped it
  std::string refusal;                 // our text, when the header asked too much
  // The file's bytes while they may still be needed: until its header was read, and all of an
  // interlaced file.
  Bytes kept;
  bool signature_checked = false;
  bool header_read = false;
  bool whole_file = false;  // interlaced
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rows = 0;

  State(Sink& s, std::uint64_t max) : sink(s), max_pixels(max) {}
  bool all_rows() const { return header_read && !whole_file && rows == height; }
  VoidResult fail(std::string text) {
    failure = std::move(text);
    kept = Bytes();
    return make_error(*failure);
  }
};

namespace {

void stream_error(png_structp png, png_const_charp message) {
  static_cast<PngRowDecoder::State*>(png_get_error_ptr(png))->libpng_message = message ? message : "";
  png_longjmp(png, 1);
}

void stream_warning(png_structp, png_const_charp) {}

// The conversions the simplified interface sets up for 8-bit straight RGBA, so the rows are
// byte for byte the pixels decode_png_rgba gives (and the digest taken over them is the same).
void request_rgba(png_structp png, png_infop info) {
  const png_byte color = png_get_color_type(png, info);
  const bool linear = png_get_bit_depth(png, info) == 16;
  const bool alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_set_expand(png);
  if ((color & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  // 16-bit samples count as linear light unless the file says otherwise.
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, linear ? PNG_GAMMA_LINEAR : PNG_DEFAULT_sRGB);
  if (linear) png_set_scale_16(png);
  if (!alpha) png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  png_read_update_info(png, info);
}

void stream_info(png_structp png, png_infop info) {
  auto& s = *static_cast<PngRowDecoder::State*>(png_get_progressive_ptr(png));
  s.width = png_get_image_width(png, info);
  s.height = png_get_image_height(png, info);
  if (static_cast<std::uint64_t>(s.width) * s.height > s.max_pixels) {
    s.refusal = "The clipboard image is too large to decode (" + std::to_string(s.width) + "x" +
                std::to_string(s.height) + " pixels)";
    png_error(png, "refused");
  }
  s.header_read = true;
  s.sink.begin(s.width, s.height);
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    s.whole_file = true;
    png_process_data_pause(png, 0);
    return;
  }
  request_rgba(png, info);
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(s.width) * 4)
    png_error(png, "png_read_image: invalid transformations");
}

void stream_row(png_structp png, png_bytep row, png_uint_32, int) {
  auto& s = *static_cast<PngRowDecoder::State*>(png_get_progressive_ptr(png));
  if (!row || s.whole_file) return;
  s.sink.row(row);
  // What follows the last row (the end of the stream, later chunks) is not decoded.
  if (++s.rows == s.height) png_process_data_pause(png, 0);
}

// Kept apart from every object with a destructor: libpng leaves it by a long jump.
bool process_png_data(png_structp png, png_infop info, png_bytep data, std::size_t size) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_process_data(png, info, data, size);
  return true;
}

}  // namespace

PngRowDecoder::PngRowDecoder(Sink& sink, std::uint64_t max_pixels)
    : state_(std::make_unique<State>(sink, max_pixels)) {
  State& s = *state_;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, stream_error, stream_warning);
  if (s.png) s.info = png_create_info_struct(s.png);
  if (!s.png || !s.info) {
    (void)s.fail("The clipboard image could not be decoded: out of memory");
    return;
  }
  png_set_benign_errors(s.png, 1);
  png_set_progressive_read_fn(s.png, &s, stream_info, stream_row, nullptr);
}

PngRowDecoder::~PngRowDecoder() {
  State& s = *state_;
  if (s.png) png_destroy_read_struct(&s.png, s.info ? &s.info : nullptr, nullptr);
}

VoidResult PngRowDecoder::feed(const std::uint8_t* data, std::size_t size) {
  State& s = *state_;
  if (s.failure) return make_error(*s.failure);
  if (size == 0 || s.all_rows()) return {};
  if (!s.header_read || s.whole_file) s.kept.insert(s.kept.end(), data, data + size);
  if (s.whole_file) return {};
  if (!s.signature_checked) {
    if (s.kept.size() < sizeof kSignature) return {};
    if (!has_png_signature(s.kept)) return s.fail("The clipboard image is not a PNG file");
    s.signature_checked = true;
    // Everything so far, the signature included, goes in at once.
    data = s.kept.data();
    size = s.kept.size();
  }
  if (!process_png_data(s.png, s.info, const_cast<png_bytep>(data), size)) {
    if (!s.refusal.empty()) return s.fail(s.refusal);
    return s.fail("The clipboard image could not be decoded: " +
                  (s.libpng_message.empty() ? std::string("unknown libpng error") : s.libpng_message));
  }
  if (s.header_read && !s.whole_file) s.kept = Bytes();
  return {};
}

VoidResult PngRowDecoder::finish() {
  State& s = *state_;
  if (s.failure) return make_error(*s.failure);
  if (s.all_rows()) return {};
  if (!s.signature_checked) return s.fail("The clipboard image is not a PNG file");
  if (!s.whole_file) return s.fail("The clipboard image could not be decoded: read beyond end of data");
  auto image = decode_png_rgba(s.kept.data(), s.kept.size(), s.max_pixels);
  s.kept = Bytes();
  if (!image) return s.fail(image.error());
  const std::size_t stride = static_cast<std::size_t>(image->width) * 4;
  for (std::uint32_t y = 0; y < image->height; ++y) s.sink.row(image->rgba.data() + y * stride);
  s.rows = s.height;
  s.whole_file = false;
  return {};
}

Result<Bytes> encode_png_rgba(const ClipboardImage& img, const PngWriteOptions& options) {
  if (img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4)
    return make_error("RGBA buffer does not match the image size");
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return make_error("PNG encoding failed: out of memory");
  png_infop info = png_create_info_struct(png);
  // libpng reports its errors by a long jump back to here.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return make_error("PNG encoding failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        auto* buf = static_cast<Bytes*>(png_get_io_ptr(p));
        buf->insert(buf->end(), data, data + len);
      },
      nullptr);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (options.background) {
    png_color_16 background{};
    background.red = (*options.background)[0];
    background.green = (*options.background)[1];
    background.blue = (*options.background)[2];
    png_set_bKGD(png, info, &background);
  }
  if (options.compression_level >= 0) png_set_compression_level(png, options.compression_level);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < img.height; ++y)
    png_write_row(png, img.rgba.data() + static_cast<std::size_t>(y) * img.width * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace quillory
