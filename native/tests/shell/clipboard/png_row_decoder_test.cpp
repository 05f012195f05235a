/*
 * Holds PngRowDecoder, which takes a PNG in pieces, against decode_png_rgba(), which takes it
 * whole: good files must give the same pixels and bad ones must fail in both. write_png() makes
 * the files at run time from seeded random bytes. decode_in_pieces() feeds a file to the decoder,
 * which announces the size to a Collected sink through begin() and then passes it RGBA rows;
 * finish() must come last, as it settles whether the image was complete. The tests then compare
 * the collected bytes or the error text with the whole-file result.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "shell/api/png.hpp"

namespace quillory {
namespace {

// PNG files of every colour type the clipboard may bring, written with libpng's own writer.
struct Kind {
  const char* what;
  int color_type;
  int bit_depth;
  // The members from here on have defaults, so a plain kind is written with the first three values
  // alone.
  bool interlaced = false;
  double gamma = 0;                 // a gAMA chunk when set
  bool transparent_colour = false;  // a tRNS chunk
};

// The same arguments give the same pixels, so a failure can be repeated. If libpng fails, the test
// is marked as failed and the result is empty.
Bytes write_png(const Kind& k, std::uint32_t w, std::uint32_t h, unsigned seed) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, where setjmp then returns non-zero. The
  // write functions below therefore have no return values to check.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "could not write " << k.what;
    return {};
  }
  // `out` travels as libpng's io pointer, and each block it writes is appended there. No flush
  // function is given, as memory needs none.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        auto* buf = static_cast<Bytes*>(png_get_io_ptr(p));
        buf->insert(buf->end(), data, data + len);
      },
      nullptr);
  // The header comes first because the row size asked for below depends on its width, colour type
  // and depth.
  png_set_IHDR(png, info, w, h, k.bit_depth, k.color_type, k.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::mt19937 rng(seed);
  if (k.color_type == PNG_COLOR_TYPE_PALETTE) {
    // One entry for every index the depth can express, 16 for 4 bits and 256 for 8, so random row
    // bytes never point outside the palette.
    std::vector<png_color> palette(1u << k.bit_depth);
    for (auto& c : palette)
      c = {static_cast<png_byte>(rng()), static_cast<png_byte>(rng()), static_cast<png_byte>(rng())};
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  if (k.transparent_colour) {
    if (k.color_type == PNG_COLOR_TYPE_PALETTE) {
      // These are the alphas of the first three palette entries; entries without one are opaque.
      // That covers fully clear, partly clear and solid pixels.
      const png_byte alpha[3] = {0, 90, 200};
      png_set_tRNS(png, info, alpha, 3, nullptr);
    } else {
      png_color_16 colour{};  // black is transparent
      png_set_tRNS(png, info, nullptr, 0, &colour);
    }
  }
  if (k.gamma > 0) png_set_gAMA(png, info, k.gamma);
  // Writes the chunks set so far, so palette, transparency and gamma must all be set before this
  // call.
  png_write_info(png, info);
  // Rows are packed below 8 bits: 37 pixels of 1-bit grey take 5 bytes, not 37.
  const std::size_t stride = png_get_rowbytes(png, info);
  std::vector<Bytes> rows(h, Bytes(stride));
  for (auto& row : rows)
    for (auto& b : row) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());  // some zeros: some black
  // png_write_image() wants an array of row pointers and goes through the interlace passes itself.
  // The pointers stay valid because `rows` is not resized after this.
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Collects what the decoder hands over.
struct Collected final : PngRowDecoder::Sink {
  std::uint32_t width = 0, height = 0;
  int begins = 0;
  Bytes rgba;
  void begin(std::uint32_t w, std::uint32_t h) override {
    width = w;
    height = h;
    ++begins;
  }
  // A row comes without a length, so its size is taken from the width that begin() stored: 37
  // pixels make 148 bytes. begin() must therefore come before the first row.
  void row(const std::uint8_t* p) override { rgba.insert(rgba.end(), p, p + static_cast<std::size_t>(width) * 4); }
};

// Feeds `file` in pieces of `piece` bytes; the error of the first failing call, or of finish().
VoidResult decode_in_pieces(const Bytes& file, std::size_t piece, Collected& into,
                            std::uint64_t max = kMaxDecodedPixels) {
  // `piece` is the step of the loop and must be above 0. An empty file skips the loop, so its
  // error has to come from finish().
  PngRowDecoder decoder(into, max);
  for (std::size_t at = 0; at < file.size(); at += piece)
    if (auto fed = decoder.feed(file.data() + at, std::min(piece, file.size() - at)); !fed) return fed;
  return decoder.finish();
}

TEST(PngRowDecoder, GivesTheWholeFileDecodesPixelsRowByRowWhateverThePieces) {
  const std::vector<Kind> kinds = {
      {"8-bit RGBA", PNG_COLOR_TYPE_RGBA, 8},
      {"8-bit RGB", PNG_COLOR_TYPE_RGB, 8},
      {"16-bit RGB (linear light)", PNG_COLOR_TYPE_RGB, 16},
      {"16-bit RGBA", PNG_COLOR_TYPE_RGBA, 16},
      {"16-bit RGB with a gamma of its own", PNG_COLOR_TYPE_RGB, 16, false, 0.45455},
      {"8-bit RGB with gamma 1.0", PNG_COLOR_TYPE_RGB, 8, false, 1.0},
      {"8-bit grey", PNG_COLOR_TYPE_GRAY, 8},
      {"1-bit grey", PNG_COLOR_TYPE_GRAY, 1},
      {"16-bit grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
      {"grey with a transparent colour", PNG_COLOR_TYPE_GRAY, 8, false, 0, true},
      {"RGB with a transparent colour", PNG_COLOR_TYPE_RGB, 8, false, 0, true},
      {"4-bit palette", PNG_COLOR_TYPE_PALETTE, 4},
      {"8-bit palette with transparency", PNG_COLOR_TYPE_PALETTE, 8, false, 0, true},
      {"interlaced RGBA", PNG_COLOR_TYPE_RGBA, 8, true},
      {"interlaced 16-bit RGB", PNG_COLOR_TYPE_RGB, 16, true},
  };
  unsigned seed = 1;
  for (const Kind& k : kinds) {
    // 37 x 23 is no multiple of 8 either way, so packed rows end inside a byte and the interlace
    // passes have uneven sizes.
    const Bytes file = write_png(k, 37, 23, seed++);
    auto whole = decode_png_rgba(file.data(), file.size());
    ASSERT_TRUE(whole.ok()) << k.what << ": " << whole.error();
    // Single bytes put a break at every possible place in the file; the last size hands over
    // everything in one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{333}, file.size()}) {
      Collected got;
      auto done = decode_in_pieces(file, piece, got);
      ASSERT_TRUE(done.ok()) << k.what << ", pieces of " << piece << ": " << done.error();
      EXPECT_EQ(got.begins, 1) << k.what;
      EXPECT_EQ(got.width, 37u) << k.what;
      EXPECT_EQ(got.height, 23u) << k.what;
      // Comparing inside EXPECT_TRUE keeps a failure from printing both buffers of 37 x 23 x 4 =
      // 3404 bytes.
      EXPECT_TRUE(got.rgba == whole->rgba) << k.what << ", pieces of " << piece;
    }
  }
}

TEST(PngRowDecoder, FailsWithTheTextsOfTheWholeFileDecode) {
  const Bytes file = write_png({"RGB", PNG_COLOR_TYPE_RGB, 8}, 64, 40, 9);
  const Bytes interlaced = write_png({"interlaced", PNG_COLOR_TYPE_RGB, 8, true}, 64, 40, 9);
  Bytes corrupt = file;
  corrupt[file.size() / 2] ^= 0xFF;  // inside the image data: its checksum fails
  struct Case {
    const char* what;
    Bytes file;
    std::uint64_t max_pixels = kMaxDecodedPixels;
    // libpng notices a corruption by whichever check comes first, which depends on how it reads.
    bool same_text = true;
  };
  // The cuts fall in different places: 20 bytes end inside the header chunk, 5 inside the 8-byte
  // signature. The last case allows 64 x 39 = 2496 pixels for an image of 64 x 40 = 2560.
  const std::vector<Case> cases = {
      {"truncated in the image data", Bytes(file.begin(), file.begin() + file.size() / 2)},
      {"truncated in the header", Bytes(file.begin(), file.begin() + 20)},
      {"interlaced, truncated", Bytes(interlaced.begin(), interlaced.begin() + interlaced.size() / 2)},
      {"corrupted", corrupt, kMaxDecodedPixels, false},
      {"not a PNG", Bytes(100, 'x')},
      {"shorter than a signature", Bytes(file.begin(), file.begin() + 5)},
      {"empty", Bytes{}},
      {"larger than allowed", file, 64 * 39},
  };
  for (const Case& c : cases) {
    auto whole = decode_png_rgba(c.file.data(), c.file.size(), c.max_pixels);
    ASSERT_FALSE(whole.ok()) << c.what;
    // The lower bound of 1 is for the empty file, whose size of 0 would make a step of 0.
    for (std::size_t piece : {std::size_t{3}, std::max<std::size_t>(1, c.file.size())}) {
      Collected got;
      auto done = decode_in_pieces(c.file, piece, got, c.max_pixels);
      ASSERT_FALSE(done.ok()) << c.what;
      // Where the text may differ, just its opening words are compared, so the user still reads
      // the same kind of message.
      if (c.same_text)
        EXPECT_EQ(done.error(), whole.error()) << c.what << ", pieces of " << piece;
      else
        EXPECT_EQ(done.error().rfind("The clipboard image could not be decoded: ", 0), 0u) << done.error();
    }
  }
}

TEST(PngRowDecoder, ReadsNoFurtherThanTheLastRowAsTheWholeFileDecodeDoes) {
  const Bytes file = write_png({"RGBA", PNG_COLOR_TYPE_RGBA, 8}, 20, 10, 4);
  Bytes trailing = file;
  trailing.insert(trailing.end(), 50, 0xAB);    // garbage after IEND
  // An IEND chunk has no data and is 12 bytes long: 4 for the length, 4 for the name and 4 for the
  // checksum.
  Bytes no_end(file.begin(), file.end() - 12);  // IEND cut off
  for (const Bytes& f : {trailing, no_end}) {
    auto whole = decode_png_rgba(f.data(), f.size());
    ASSERT_TRUE(whole.ok()) << whole.error();
    Collected got;
    // With pieces of 11 bytes, the trailing garbage arrives in calls after the last row, and those
    // must succeed too. For the file without IEND, finish() must accept that all rows are there.
    ASSERT_TRUE(decode_in_pieces(f, 11, got).ok());
    EXPECT_EQ(got.rgba, whole->rgba);
  }
}

}  // namespace
}  // namespace quillory
