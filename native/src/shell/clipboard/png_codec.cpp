#include "shell/api/png.hpp"

#include <png.h>
#include <zlib.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  // The file's chunks as far as they came: where the current one ends, and where the image data
  // ends (the first other chunk after the IDAT chunks), once that is known.
  std::uint64_t walked = 0;
  std::uint64_t chunk_end = sizeof kSignature;
  std::uint8_t chunk_header[8]{};
  std::size_t header_bytes = 0;
  bool seen_image_data = false;
  std::optional<std::uint64_t> image_data_end;
  bool over = false;  // every row came and the image data ended: nothing more is fed

  // 16-bit RGB and RGBA files: libpng only inflates and unfilters, and each 16-bit sample becomes
  // its 8-bit value by tables libpng itself made for this file's colour space; that and the sink's
  // work run on a second thread, beside the inflating.
  struct Tables {
    std::array<std::uint8_t, 65536> colour{};
    std::array<std::uint8_t, 65536> alpha{};
    bool has_alpha = false;
  };
  std::unique_ptr<Tables> tables;
  std::size_t raw_row_bytes = 0;
  Bytes batch;  // raw rows not yet handed over
  std::thread converter;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Bytes> batches;
  std::vector<Bytes> spare;  // batches done with, for reuse: fresh pages cost a fault each
  bool closing = false;

  State(Sink& s, std::uint64_t max) : sink(s), max_pixels(max) {}
  ~State() { stop_converting(); }
  void hand_over();
  void start_converting();
  void stop_converting();
  void walk(const std::uint8_t* data, std::size_t size);
  bool all_rows() const { return header_read && !whole_file && rows == height; }
  VoidResult fail(std::string text) {
    failure = std::move(text);
    kept = Bytes();
    return make_error(*failure);
  }
};

void PngRowDecoder::State::hand_over() {
  if (batch.empty()) return;
  {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(batch));
    batch = Bytes();
    if (!spare.empty()) {
      batch = std::move(spare.back());
      spare.pop_back();
    }
  }
  wake.notify_one();
}

void PngRowDecoder::State::start_converting() {
  converter = std::thread([this] {
    Bytes rgba(static_cast<std::size_t>(width) * 4);
    const Tables& t = *tables;
    const std::size_t channels = t.has_alpha ? 4 : 3;
    for (;;) {
      Bytes raw;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return !batches.empty() || closing; });
        if (batches.empty()) return;
        raw = std::move(batches.front());
        batches.pop_front();
      }
      for (std::size_t at = 0; at + raw_row_bytes <= raw.size(); at += raw_row_bytes) {
        const std::uint8_t* in = raw.data() + at;
        std::uint8_t* o = rgba.data();
        for (std::uint32_t x = 0; x < width; ++x, in += channels * 2, o += 4) {
          o[0] = t.colour[(in[0] << 8) | in[1]];
          o[1] = t.colour[(in[2] << 8) | in[3]];
          o[2] = t.colour[(in[4] << 8) | in[5]];
          o[3] = t.has_alpha ? t.alpha[(in[6] << 8) | in[7]] : 0xff;
        }
        sink.row(rgba.data());
      }
      raw.clear();
      std::lock_guard lock(mutex);
      spare.push_back(std::move(raw));
    }
  });
}

void PngRowDecoder::State::stop_converting() {
  if (!converter.joinable()) return;
  hand_over();
  {
    std::lock_guard lock(mutex);
    closing = true;
  }
  wake.notify_one();
  converter.join();
}

void PngRowDecoder::State::walk(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t base = walked;
  for (std::size_t i = 0; i < size && !image_data_end;) {
    const std::uint64_t at = base + i;
    if (at < chunk_end) {
      i += static_cast<std::size_t>(std::min<std::uint64_t>(size - i, chunk_end - at));
      continue;
    }
    chunk_header[header_bytes++] = data[i++];
    if (header_bytes < sizeof chunk_header) continue;
    header_bytes = 0;
    const std::uint32_t length = (std::uint32_t{chunk_header[0]} << 24) | (std::uint32_t{chunk_header[1]} << 16) |
                                 (std::uint32_t{chunk_header[2]} << 8) | chunk_header[3];
    const bool image_data = std::memcmp(chunk_header + 4, "IDAT", 4) == 0;
    if (!image_data && seen_image_data) image_data_end = base + i - sizeof chunk_header;
    seen_image_data = seen_image_data || image_data;
    chunk_end = base + i + std::uint64_t{length} + 4;  // the data and its checksum
  }
  walked = base + size;
}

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

std::uint32_t big_endian_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void append_chunk(Bytes& out, const char* type, const std::uint8_t* data, std::uint32_t length) {
  const std::uint8_t head[8] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length),
                                static_cast<std::uint8_t>(type[0]),      static_cast<std::uint8_t>(type[1]),
                                static_cast<std::uint8_t>(type[2]),      static_cast<std::uint8_t>(type[3])};
  out.insert(out.end(), head, head + 8);
  out.insert(out.end(), data, data + length);
  uLong crc = crc32(0L, head + 4, 4);
  crc = crc32(crc, data, length);
  const std::uint8_t tail[4] = {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  out.insert(out.end(), tail, tail + 4);
}

// What libpng makes of every 16-bit value in this file: it decodes a 65536 x 1 image of all of
// them, with the colour-space chunks of the file (those before its image data in `head`).
std::unique_ptr<PngRowDecoder::State::Tables> sample_tables(const Bytes& head, bool has_alpha) {
  const std::uint8_t channels = has_alpha ? 4 : 3;
  Bytes file(kSignature, kSignature + sizeof kSignature);
  std::uint8_t ihdr[13] = {0, 1, 0, 0, 0, 0, 0, 1, 16, static_cast<std::uint8_t>(has_alpha ? 6 : 2), 0, 0, 0};
  append_chunk(file, "IHDR", ihdr, sizeof ihdr);
  for (std::size_t at = sizeof kSignature; at + 12 <= head.size();) {
    const std::uint32_t length = big_endian_u32(head.data() + at);
    const char* type = reinterpret_cast<const char*>(head.data() + at + 4);
    if (std::memcmp(type, "IDAT", 4) == 0 || at + 12 + std::uint64_t{length} > head.size()) break;
    for (const char* colour_space : {"gAMA", "sRGB", "iCCP", "cHRM"})
      if (std::memcmp(type, colour_space, 4) == 0) append_chunk(file, colour_space, head.data() + at + 8, length);
    at += 12 + std::uint64_t{length};
  }
  Bytes row(1 + 65536u * channels * 2);
  for (std::uint32_t v = 0; v < 65536; ++v)
    for (std::uint8_t c = 0; c < channels; ++c) {
      row[1 + (v * channels + c) * 2] = static_cast<std::uint8_t>(v >> 8);
      row[2 + (v * channels + c) * 2] = static_cast<std::uint8_t>(v);
    }
  uLongf packed_size = compressBound(row.size());
  Bytes packed(packed_size);
  if (compress2(packed.data(), &packed_size, row.data(), row.size(), 1) != Z_OK) return nullptr;
  append_chunk(file, "IDAT", packed.data(), static_cast<std::uint32_t>(packed_size));
  append_chunk(file, "IEND", nullptr, 0);
  auto decoded = decode_png_rgba(file.data(), file.size());
  if (!decoded) return nullptr;
  auto tables = std::make_unique<PngRowDecoder::State::Tables>();
  tables->has_alpha = has_alpha;
  for (std::size_t v = 0; v < 65536; ++v) {
    tables->colour[v] = decoded->rgba[v * 4];
    tables->alpha[v] = decoded->rgba[v * 4 + 3];
  }
  return tables;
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
  // Interlaced rows are not fed further (libpng still goes through what it was given).
  s.whole_file = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (s.whole_file) (void)png_set_interlace_handling(png);
  const png_byte color = png_get_color_type(png, info);
  if (!s.whole_file && png_get_bit_depth(png, info) == 16 && !png_get_valid(png, info, PNG_INFO_tRNS) &&
      (color == PNG_COLOR_TYPE_RGB || color == PNG_COLOR_TYPE_RGB_ALPHA))
    s.tables = sample_tables(s.kept, color == PNG_COLOR_TYPE_RGB_ALPHA);
  if (s.tables) {
    png_read_update_info(png, info);
    s.raw_row_bytes = static_cast<std::size_t>(s.width) * (s.tables->has_alpha ? 8 : 6);
    if (png_get_rowbytes(png, info) != s.raw_row_bytes) png_error(png, "png_read_image: invalid transformations");
    s.start_converting();
    return;
  }
  request_rgba(png, info);
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(s.width) * 4)
    png_error(png, "png_read_image: invalid transformations");
}

void stream_row(png_structp png, png_bytep row, png_uint_32, int) {
  auto& s = *static_cast<PngRowDecoder::State*>(png_get_progressive_ptr(png));
  if (!row || s.whole_file || s.rows == s.height) return;
  ++s.rows;
  if (!s.tables) {
    s.sink.row(row);
    return;
  }
  s.batch.insert(s.batch.end(), row, row + s.raw_row_bytes);
  if (s.batch.size() >= (1u << 20) || s.rows == s.height) s.hand_over();
}

// Kept apart from every object with a destructor: libpng leaves it by a long jump.
bool process_png_data(png_structp png, png_infop info, png_bytep data, std::size_t size) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_process_data(png, info, data, size);
  return true;
}

}  // namespace

PngRowDecoder::PngRowDecoder(Sink& sink, std::uint64_t max_pixels) : state_(std::make_unique<State>(sink, max_pixels)) {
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
  if (size == 0 || s.over) return {};
  std::uint64_t start = s.walked;  // where `data` lies in the file
  s.walk(data, size);
  if (!s.header_read || s.whole_file) s.kept.insert(s.kept.end(), data, data + size);
  if (s.whole_file) return {};
  if (!s.signature_checked) {
    if (s.kept.size() < sizeof kSignature) return {};
    if (!has_png_signature(s.kept)) return s.fail("The clipboard image is not a PNG file");
    s.signature_checked = true;
    // Everything so far, the signature included, goes in at once.
    data = s.kept.data();
    size = s.kept.size();
    start = 0;
  }
  auto process = [&s](const std::uint8_t* bytes, std::size_t n) -> VoidResult {
    if (n == 0 || process_png_data(s.png, s.info, const_cast<png_bytep>(bytes), n)) return {};
    if (!s.refusal.empty()) return s.fail(s.refusal);
    return s.fail("The clipboard image could not be decoded: " +
                  (s.libpng_message.empty() ? std::string("unknown libpng error") : s.libpng_message));
  };
  // The image data is fed to its end, its checksums included; what follows the last row after
  // that (later chunks, the end) is not, as decode_png_rgba reads no further either.
  std::size_t head = size;
  if (s.image_data_end && *s.image_data_end < start + size)
    head = static_cast<std::size_t>(*s.image_data_end > start ? *s.image_data_end - start : 0);
  if (auto fed = process(data, head); !fed) return fed;
  if (head < size) {
    s.over = s.all_rows();
    if (!s.over)
      if (auto fed = process(data + head, size - head); !fed) return fed;
  }
  if (s.header_read && !s.whole_file) s.kept = Bytes();
  return {};
}

VoidResult PngRowDecoder::finish() {
  State& s = *state_;
  s.stop_converting();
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
