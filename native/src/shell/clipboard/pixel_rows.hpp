#pragma once
// An image's decoded rows kept as its pixels: the row sink a read uses when its caller brings none.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "shell/api/clipboard.hpp"
#include "shell/clipboard/large_buffer.hpp"

namespace quillory {

class PixelRows final : public ImageRowSink {
 public:
  PixelRows(std::uint32_t width, std::uint32_t height) : image_{width, height, {}} {
    reserve_large(image_.rgba, static_cast<std::size_t>(width) * height * 4);
  }
  void row(const std::uint8_t* rgba) override {
    image_.rgba.insert(image_.rgba.end(), rgba, rgba + static_cast<std::size_t>(image_.width) * 4);
  }
  ClipboardImage take() { return std::move(image_); }

 private:
  ClipboardImage image_;
};

}  // namespace quillory
