#pragma once
// Resizes straight RGBA pixels: an area average where the image shrinks, linear interpolation
// where it grows, both with alpha-weighted colours (a transparent pixel's colour counts for nothing).
#include <cstdint>
#include <deque>
#include <vector>

#include "shell/api/clipboard.hpp"

namespace quillory {

ClipboardImage scale_rgba(const ClipboardImage& source, std::uint32_t width, std::uint32_t height);

// The same resize from the source rows handed in one after another, top to bottom, while they
// are decoded: only the output rows under way are held, never the source image.
class RowScaler {
 public:
  RowScaler(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width, std::uint32_t height);
  ~RowScaler();
  RowScaler(const RowScaler&) = delete;
  RowScaler& operator=(const RowScaler&) = delete;

  // source_width x 4 bytes; rows past the source height are ignored.
  void add_row(const std::uint8_t* rgba);
  // The result once every source row was added (rows not yet complete stay transparent).
  ClipboardImage take();

  struct Axis;

 private:
  void finish_row(std::uint32_t y, const std::vector<float>& acc);

  std::uint32_t source_width_;
  std::uint32_t source_height_;
  ClipboardImage out_;
  std::vector<Axis> axes_;  // across, down
  std::vector<float> row_;  // the source row filtered across
  std::uint32_t next_source_ = 0;
  std::uint32_t first_open_ = 0;         // the first output row not finished
  std::deque<std::vector<float>> open_;  // its sums and those of the rows after it begun so far
};

}  // namespace quillory
