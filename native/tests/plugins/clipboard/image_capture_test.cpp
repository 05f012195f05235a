/*
 * Checks the way from clipboard pixels to what the page receives. A thumbnail size is worked out,
 * the image is scaled to it, and capture_image puts the thumbnail, the PNG and a header of sizes
 * and digest together; KeptOriginals then holds the PNG under a ticket and serves it in parts
 * until it is let go. Small helpers turn data URLs back into bytes and make plain test images. The
 * kept files are also run against a simple model in random order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "plugins/clipboard/image_capture.hpp"
#include "plugins/clipboard/image_scale.hpp"
#include "shell/api/png.hpp"

namespace quillory {
namespace {

struct Decoded {
  Json header;
  std::string thumbnail;
  std::string original;
};

// Brings a capture into a form that compares with ==. png may be null, and original then stays
// empty, so captures without a file can be compared as well.
Decoded decode(const CapturedImage& c) {
  Decoded d{c.header, c.thumbnail, {}};
  if (c.png) d.original = png_data_url(*c.png);
  return d;
}

// A decoder separate from the code under test, so an encoding mistake cannot cancel itself out. It
// stops at the first padding character.
Bytes from_base64_url(const std::string& url) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : url.substr(prefix.size())) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Each character adds six bits, and a byte is taken off the top as soon as eight are there.
      // For "AQI=" the values are 0, 16 and 8: after Q, 16 >> 4 gives 1; after I, 1032 >> 2 is
      // 258, which the cast cuts to 2. Bits already used stay in acc, and the cast is what drops
      // them.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

ClipboardImage filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  // The cast comes first so that the product is computed in size_t and not in 32 bits.
  ClipboardImage img{w, h, Bytes(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) std::memcpy(&img.rgba[i], rgba.data(), 4);
  return img;
}

TEST(ImageCapture, ThumbnailIs150HighWithTheRoundedWidthAndLongStripsAreCapped) {
  struct Row {
    std::uint32_t w, h, tw, th;
  };
  // The width is w * 150 / h, rounded: 3840x2160 gives 266.7, so 267, and small images are
  // enlarged the same way. 8000x100 would need a width of 12000, so the width stops at 8000 and
  // the height shrinks with it to 100. 1x400 gives 0.375 and rounds to 0, which means there is no
  // thumbnail to make.
  for (const Row& r : std::vector<Row>{{300, 100, 450, 150},
                                       {100, 300, 50, 150},
                                       {1, 3, 50, 150},
                                       {3, 2, 225, 150},
                                       {1, 400, 0, 150},
                                       {7, 900, 1, 150},
                                       {8000, 150, 8000, 150},
                                       {8000, 100, 8000, 100},
                                       {8000, 1, 8000, 1},
                                       {3840, 2160, 267, 150}}) {
    const ThumbnailSize s = thumbnail_size(r.w, r.h);
    EXPECT_EQ(s.width, r.tw) << r.w << "x" << r.h;
    EXPECT_EQ(s.height, r.th) << r.w << "x" << r.h;
  }
}

TEST(ImageCapture, ScalingKeepsColoursAndLetsNoTransparentColourBleedIn) {
  // Left half opaque red, right half fully transparent green: the red stays pure red.
  ClipboardImage img{8, 4, Bytes(8 * 4 * 4)};
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) {
      std::uint8_t* p = &img.rgba[(y * 8 + x) * 4];
      if (x < 4)
        p[0] = 255, p[3] = 255;
      else
        p[1] = 255;
    }
  // Two sizes shrink and one enlarges. At 3x2 the middle column covers both halves of the source,
  // so the colours have to be weighted by alpha; a plain average would mix green into the red.
  for (auto [w, h] : {std::pair{2u, 1u}, {3u, 2u}, {16u, 8u}}) {
    const ClipboardImage out = scale_rgba(img, w, h);
    ASSERT_EQ(out.rgba.size(), std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
      // The colour of a fully transparent pixel cannot be seen, so none is required.
      if (out.rgba[i + 3] == 0) continue;
      EXPECT_EQ(out.rgba[i], 255) << w << "x" << h;
      EXPECT_EQ(out.rgba[i + 1], 0) << w << "x" << h;
    }
  }
  // Each of the two pixels covers a 4x4 block lying wholly in one half, so neither alpha may be a
  // mixture.
  const ClipboardImage half = scale_rgba(img, 2, 1);
  EXPECT_EQ(half.rgba[3], 255);  // all red
  EXPECT_EQ(half.rgba[7], 0);    // all transparent
  // Narrower and taller at once: an even, half-transparent colour must come through to the exact
  // byte, with no drift from rounding.
  const ClipboardImage grey = scale_rgba(filled(5, 7, {10, 20, 30, 128}), 3, 150);
  for (std::size_t i = 0; i < grey.rgba.size(); i += 4)
    EXPECT_EQ((std::array<int, 4>{grey.rgba[i], grey.rgba[i + 1], grey.rgba[i + 2], grey.rgba[i + 3]}),
              (std::array<int, 4>{10, 20, 30, 128}));
}

TEST(ImageCapture, AnswerCarriesTheOwnersFileUnchangedAThumbnailAndTheDigest) {
  ClipboardImageFile file;
  file.image = filled(300, 100, {1, 2, 3, 255});
  file.png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0xff, 0x00, 0x7f};  // never decoded again
  file.digest = digest_of_pixels(file.image.rgba);
  const Decoded d = decode(capture_image(file));
  EXPECT_EQ(d.header["width"], 300);
  EXPECT_EQ(d.header["height"], 100);
  // The prefix is 15 characters long and carries the size, so equal pixel bytes in another shape
  // get another digest. The 64 characters after it are a 32-byte hash in hex.
  EXPECT_EQ(d.header["digest"].get<std::string>().substr(0, 15), "blake3:300x100:");
  EXPECT_EQ(d.header["digest"].get<std::string>().size(), 15u + 64u);
  EXPECT_EQ(from_base64_url(d.original), file.png);
  EXPECT_EQ(d.header["originalLength"], d.original.size());
  auto thumb = from_base64_url(d.thumbnail);
  auto decoded = decode_png_rgba(thumb.data(), thumb.size());
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 450u);
  EXPECT_EQ(decoded->height, 150u);
  EXPECT_EQ(decoded->rgba, filled(450, 150, {1, 2, 3, 255}).rgba);
}

// A reader decoding a file piece by piece hands the rows to a thumbnail_rows() sink: the capture
// is then the same as from the whole image's pixels.
TEST(ImageCapture, TheThumbnailMadeFromRowsWhileDecodingIsTheOneMadeFromThePixels) {
  // Passes decoded rows on to the thumbnail sink. That sink can only be asked for in begin(), once
  // the size is known; for a size without a thumbnail it is null, and the rows are dropped while
  // decoding goes on.
  struct Forward final : PngRowDecoder::Sink {
    std::shared_ptr<ImageRowSink> rows;
    std::uint32_t width = 0, height = 0;
    void begin(std::uint32_t w, std::uint32_t h) override {
      width = w;
      height = h;
      rows = thumbnail_rows()(w, h);
    }
    void row(const std::uint8_t* p) override {
      if (rows) rows->row(p);
    }
  };
  struct Row {
    std::uint32_t w, h;
    bool has_rows;  // false: outside the limits or too narrow, the sink is not made
  };
  for (const Row& r :
       std::vector<Row>{{640, 360, true}, {90, 40, true}, {7, 900, true}, {1, 400, false}, {8001, 2, false}}) {
    ClipboardImage pixels{r.w, r.h, Bytes(static_cast<std::size_t>(r.w) * r.h * 4)};
    // The values vary along the image, alpha included, so rows or channels out of place would
    // change the thumbnail.
    for (std::size_t i = 0; i < pixels.rgba.size(); ++i) pixels.rgba[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
    const Bytes png = encode_png_rgba(pixels).value();
    Forward sink;
    PngRowDecoder decoder(sink);
    // The pieces end wherever 4099 bytes happen to fall, so the decoder has to carry its state
    // from one feed to the next. min keeps the last piece within the file.
    for (std::size_t at = 0; at < png.size(); at += 4099)
      ASSERT_TRUE(decoder.feed(png.data() + at, std::min<std::size_t>(4099, png.size() - at)).ok());
    ASSERT_TRUE(decoder.finish().ok());
    EXPECT_EQ(sink.rows != nullptr, r.has_rows) << r.w << "x" << r.h;

    const ClipboardImageDigest digest = digest_of_pixels(pixels.rgba);
    const Decoded from_pixels = decode(capture_image({pixels, png, digest, nullptr}));
    // This capture gets the size but no pixels, so its thumbnail can only come from the rows.
    // Where the sink is null as well, the header must still match the one made from pixels.
    const Decoded from_rows = decode(capture_image({{r.w, r.h, {}}, png, digest, sink.rows}));
    EXPECT_EQ(from_rows.header, from_pixels.header) << r.w << "x" << r.h;
    EXPECT_EQ(from_rows.thumbnail, from_pixels.thumbnail) << r.w << "x" << r.h;
    EXPECT_EQ(from_rows.original, from_pixels.original) << r.w << "x" << r.h;
  }
}

TEST(ImageCapture, TheFullSizeDataUrlComesInPartsThatJoinToTheWhole) {
  Bytes png(100);
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 37);
  const std::string whole = png_data_url(png);
  EXPECT_EQ(png_data_url_length(png.size()), whole.size());
  // Base64 turns three bytes into four characters, so parts of 1, 10 or 100 bytes encoded on their
  // own would leave padding in the middle of the joined text. The 100 bytes make 136 characters
  // after a 22-character prefix, 158 in all, whatever the part size; 1000 is more than the whole
  // file.
  for (std::size_t part : {1u, 3u, 10u, 99u, 100u, 1000u}) {
    std::string joined;
    const std::size_t count = png_data_url_part_count(png.size(), part);
    for (std::size_t i = 0; i < count; ++i) joined += png_data_url_part(png, i, part);
    EXPECT_EQ(joined, whole) << part;
  }
  // An empty file still has one part, holding just the prefix, so a reader that loops over the
  // parts gets a proper data URL.
  EXPECT_EQ(png_data_url_part_count(0, 9), 1u);
  EXPECT_EQ(png_data_url_part(Bytes{}, 0, 9), "data:image/png;base64,");
}

TEST(ImageCapture, KeptOriginalsServeTheirPartsAsOftenAsAskedUntilLetGo) {
  KeptOriginals kept;
  // Ten bytes more than one part holds, so there are exactly the parts 0 and 1, and asking for 2
  // is refused.
  auto file = std::make_shared<const Bytes>(Bytes(kOriginalPartBytes + 10, 0x5a));
  const std::string ticket = kept.keep(file);
  for (int round = 0; round < 2; ++round) {
    std::string joined;
    for (std::size_t i = 0; i < 2; ++i) {
      auto part = kept.part(ticket, i);
      ASSERT_TRUE(part.ok()) << part.error();
      joined += *part;
    }
    EXPECT_EQ(joined, png_data_url(*file));
  }
  EXPECT_EQ(kept.part(ticket, 2).error(), kOriginalGoneText);
  ASSERT_TRUE(kept.file(ticket).ok());
  // The same shared pointer comes back, so the file is held and handed out without copying its
  // bytes.
  EXPECT_EQ(*kept.file(ticket), file);
  kept.release(ticket);
  EXPECT_EQ(kept.part(ticket, 0).error(), kOriginalGoneText);
  EXPECT_EQ(kept.file(ticket).error(), kOriginalGoneText);
  // Text that is no proper ticket gets the same answer as a released one. The number in the last
  // entry is above the 64-bit maximum of about 1.8e19 and must be refused, not wrapped round to
  // some other ticket.
  for (const char* odd :
       {"", "original-", "original-0", "original-01", "original-x", "1", "original-99999999999999999999"})
    EXPECT_EQ(kept.file(odd).error(), kOriginalGoneText) << odd;
}

// keep, release and retain against a plain model of what must be held, in random order.
TEST(ImageCapture, KeptOriginalsHoldWhatThePageHoldsAndWhatItHasNotSeen) {
  // Each run takes a new order of steps. The trace prints the seed with a failure, and setting it
  // here by hand repeats that run.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  KeptOriginals kept;
  std::map<std::uint64_t, std::shared_ptr<const Bytes>> model;
  std::vector<std::string> issued;
  for (int step = 0; step < 2000; ++step) {
    // Out of ten draws five keep a file, one releases and four retain. The first step keeps one
    // whatever is drawn, since there is no ticket to pick yet.
    const int what = static_cast<int>(random() % 10);
    if (what < 5 || issued.empty()) {
      auto png = std::make_shared<const Bytes>(Bytes{static_cast<std::uint8_t>(step), 1});
      // The content repeats every 256 steps, so it is the pointer, compared at the end, that tells
      // one file from another.
      issued.push_back(kept.keep(png));
      model[ticket_number(issued.back())] = png;
    } else if (what < 6) {
      // issued never shrinks, so the ticket may be gone already; releasing it again must change
      // nothing.
      const std::string& t = issued[random() % issued.size()];
      kept.release(t);
      model.erase(ticket_number(t));
    } else {
      // The page has seen the tickets up to some point and holds some of them.
      const std::uint64_t up_to = ticket_number(issued[random() % issued.size()]);
      std::vector<std::string> holds;
      // The list may name tickets already let go or newer than up_to. retain must not bring the
      // first back, nor count them.
      for (const auto& t : issued)
        if (random() % 3 == 0) holds.push_back(t);
      holds.push_back("not-a-ticket");
      std::size_t expected_gone = 0;
      for (auto it = model.begin(); it != model.end();) {
        const bool held = std::find(holds.begin(), holds.end(),
                                    std::string(kTicketPrefix) + std::to_string(it->first)) != holds.end();
        // With up_to at 5 and 3 and 4 in the list, 1, 2 and 5 go while 6 stays as not yet seen.
        // Only files that were still held count towards the result.
        if (it->first <= up_to && !held) {
          it = model.erase(it);
          ++expected_gone;
        } else {
          ++it;
        }
      }
      ASSERT_EQ(kept.retain(holds, up_to), expected_gone) << "step " << step;
    }
    ASSERT_EQ(kept.held(), model.size()) << "step " << step;
  }
  // Equal counts could hide the wrong files, so at the end every ticket ever issued is looked up
  // and its pointer compared.
  for (const auto& t : issued) {
    auto file = kept.file(t);
    auto in_model = model.find(ticket_number(t));
    ASSERT_EQ(file.ok(), in_model != model.end()) << t;
    if (file.ok()) {
      EXPECT_EQ(*file, in_model->second) << t;
    }
  }
}

TEST(ImageCapture, ImagesOutsideTheLimitsOrWithoutAThumbnailGetNoData) {
  struct Row {
    std::uint32_t w, h;
    const char* error;  // nullptr: only the size
  };
  // 8001 is over the width limit, so the header gives the size without an error. 1x400 is within
  // the limits, but its thumbnail width rounds to 0, and that is reported as a failure.
  for (const Row& r : std::vector<Row>{{8001, 10, nullptr}, {1, 400, "Failed to generate thumbnail blob"}}) {
    ClipboardImageFile file;
    file.image = filled(r.w, r.h, {0, 0, 0, 255});
    file.png = {1, 2, 3};
    const Decoded d = decode(capture_image(file));
    EXPECT_EQ(d.header["width"], r.w);
    EXPECT_EQ(d.header.contains("thumbnailLength"), false);
    EXPECT_EQ(d.header.contains("error"), r.error != nullptr);
    if (r.error) {
      EXPECT_EQ(d.header["error"], r.error);
    }
  }
}

}  // namespace
}  // namespace quillory
