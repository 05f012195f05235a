/*
 * Builds a resized RGBA picture from source rows that arrive one at a time. The constructor works
 * out, for both axes, which source pixels feed an output pixel and with what weight. add_row()
 * filters a row across, adds it to the output rows it overlaps and hands completed ones to
 * finish_row(), which turns the float sums back into bytes. Rows must come top to bottom, since
 * the row counter alone tells which source row is being added. take() ends the work, and
 * scale_rgba() drives the same steps for an image already in memory.
 */
#include "plugins/clipboard/image_scale.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillory {

namespace {

// The source pixels of one output pixel along one axis, with their weights (summing to 1).
struct Taps {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::size_t weights = 0;  // offset into Axis::weights
};

}  // namespace

struct RowScaler::Axis {
  std::vector<Taps> taps;
  std::vector<float> weights;
};

namespace {

using Axis = RowScaler::Axis;

// Shrinking 5 pixels to 2 gives a scale of 2.5: output 0 covers source 0 to 2.5 with weights 0.4,
// 0.4, 0.2, and output 1 covers 2.5 to 5 with 0.2, 0.4, 0.4. Source pixel 2 thus feeds both.
Axis axis_of(std::uint32_t src, std::uint32_t dst) {
  Axis axis;
  axis.taps.resize(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    Taps& t = axis.taps[i];
    t.weights = axis.weights.size();
    if (scale >= 1.0) {
      const double from = i * scale, to = (i + 1) * scale;
      const auto first = static_cast<std::uint32_t>(from);
      // The cap at src keeps a product rounded slightly above the edge from reaching past the last
      // pixel.
      const auto last = std::min(src, static_cast<std::uint32_t>(std::ceil(to)));
      t.first = first;
      for (std::uint32_t j = first; j < last; ++j) {
        const double cover = std::min<double>(j + 1, to) - std::max<double>(j, from);
        axis.weights.push_back(static_cast<float>(cover / scale));
        ++t.count;
      }
    } else {
      // Pixel centres are mapped, not corners. Growing 2 to 4, output 1 has its centre at 0.25 and
      // mixes pixels 0 and 1 as 0.75 and 0.25; output 0 lands at -0.25, where both neighbours
      // clamp to pixel 0.
      const double centre = (i + 0.5) * scale - 0.5;
      const double floor = std::floor(centre);
      const float f = static_cast<float>(centre - floor);
      const auto clamp = [src](double j) { return static_cast<std::uint32_t>(std::clamp<double>(j, 0, src - 1)); };
      const std::uint32_t a = clamp(floor), b = clamp(floor + 1);
      t.first = a;
      if (a == b) {
        axis.weights.push_back(1.0f);
        t.count = 1;
      } else {
        axis.weights.push_back(1.0f - f);
        axis.weights.push_back(f);
        t.count = 2;
      }
    }
  }
  return axis;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l)); }

}  // namespace

// Each output row is the weighted sum of the source rows it covers, each filtered across first
// (premultiplied); the sums are taken in source order, as the rows come.
RowScaler::RowScaler(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width, std::uint32_t height)
    : source_width_(source_width), source_height_(source_height) {
  out_.width = width;
  out_.height = height;
  if (width == 0 || height == 0 || source_width == 0 || source_height == 0) {
    // Makes add_row() return before it reads axes_, which stays empty here.
    source_height_ = 0;  // nothing to take
    return;
  }
  axes_.push_back(axis_of(source_width, width));
  axes_.push_back(axis_of(source_height, height));
  out_.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  row_.resize(static_cast<std::size_t>(width) * 4);
}

// Defined here because destroying axes_ needs the complete Axis, which the header only declares.
RowScaler::~RowScaler() = default;

void RowScaler::add_row(const std::uint8_t* in) {
  if (next_source_ >= source_height_) return;
  const std::uint32_t y = next_source_++;
  const Axis& across = axes_[0];
  const Axis& down = axes_[1];
  for (std::uint32_t x = 0; x < out_.width; ++x) {
    const Taps& t = across.taps[x];
    const float* w = across.weights.data() + t.weights;
    const std::uint8_t* p = in + static_cast<std::size_t>(t.first) * 4;
    float r = 0, g = 0, b = 0, a = 0;
    for (std::uint32_t k = 0; k < t.count; ++k, p += 4) {
      // Colour is weighted by alpha too: opaque red and transparent green at 0.5 each sum to r
      // 32512.5, g 0, a 127.5, which finish_row() turns into red 255 with alpha 128.
      const float wa = w[k] * p[3];
      r += wa * p[0];
      g += wa * p[1];
      b += wa * p[2];
      a += wa;
    }
    float* o = row_.data() + static_cast<std::size_t>(x) * 4;
    o[0] = r;
    o[1] = g;
    o[2] = b;
    o[3] = a;
  }
  // Output rows begin once their first source row is here.
  while (first_open_ + open_.size() < out_.height && down.taps[first_open_ + open_.size()].first <= y)
    open_.emplace_back(row_.size(), 0.0f);
  for (std::size_t j = 0; j < open_.size(); ++j) {
    const Taps& t = down.taps[first_open_ + j];
    if (y < t.first || y >= t.first + t.count) continue;
    const float w = down.weights[t.weights + (y - t.first)];
    std::vector<float>& acc = open_[j];
    for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * row_[i];
  }
  // Rows end in order: each one's last source row comes no earlier than the one before's.
  while (!open_.empty()) {
    const Taps& t = down.taps[first_open_];
    if (y + 1 < t.first + t.count) break;
    // Dropping the front and advancing first_open_ must go together, so that open_[j] stays output
    // row first_open_ + j.
    finish_row(first_open_, open_.front());
    open_.pop_front();
    ++first_open_;
  }
}

void RowScaler::finish_row(std::uint32_t y, const std::vector<float>& acc) {
  std::uint8_t* o = out_.rgba.data() + static_cast<std::size_t>(y) * out_.width * 4;
  for (std::uint32_t x = 0; x < out_.width; ++x, o += 4) {
    const float* p = acc.data() + static_cast<std::size_t>(x) * 4;
    const float alpha = p[3];  // sum of weight x alpha, 0 to 255
    // Avoids a division by zero where nothing visible was summed.
    if (alpha <= 0.0f) {
      o[0] = o[1] = o[2] = o[3] = 0;
      continue;
    }
    o[0] = to_byte(p[0] / alpha);
    o[1] = to_byte(p[1] / alpha);
    o[2] = to_byte(p[2] / alpha);
    o[3] = to_byte(alpha);
  }
}

// Moves the pixels out, so it must be the last call on a scaler.
ClipboardImage RowScaler::take() {
  open_.clear();
  return std::move(out_);
}

ClipboardImage scale_rgba(const ClipboardImage& source, std::uint32_t width, std::uint32_t height) {
  RowScaler scaler(source.width, source.height, width, height);
  const std::size_t stride = static_cast<std::size_t>(source.width) * 4;
  // With too short a pixel buffer no row is read, and the result is a transparent image of the
  // requested size.
  if (source.rgba.size() >= stride * source.height)
    for (std::uint32_t y = 0; y < source.height; ++y) scaler.add_row(source.rgba.data() + y * stride);
  return scaler.take();
}

}  // namespace quillory
