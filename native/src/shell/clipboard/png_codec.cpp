#include "shell/clipboard/png_codec.hpp"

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

Result<Bytes> encode_png_rgba(const ClipboardImage& img) {
  if (img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4)
    return make_error("RGBA buffer does not match the image size");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  image.format = PNG_FORMAT_RGBA;
  ImageGuard guard{&image};
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, img.rgba.data(), 0, nullptr))
    return make_error("PNG encoding failed: " + message_of(image));
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, img.rgba.data(), 0, nullptr))
    return make_error("PNG encoding failed: " + message_of(image));
  out.resize(size);
  return out;
}

}  // namespace quillory
