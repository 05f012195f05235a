#include "shell/api/png.hpp"

#include <png.h>

#include <cstring>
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
