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

struct Axis {
  std::vector<Taps> taps;
  std::vector<float> weights;
};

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
      const auto last = std::min(src, static_cast<std::uint32_t>(std::ceil(to)));
      t.first = first;
      for (std::uint32_t j = first; j < last; ++j) {
        const double cover = std::min<double>(j + 1, to) - std::max<double>(j, from);
        axis.weights.push_back(static_cast<float>(cover / scale));
        ++t.count;
      }
    } else {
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

}  // namespace

ClipboardImage scale_rgba(const ClipboardImage& source, std::uint32_t width, std::uint32_t height) {
  ClipboardImage out;
  out.width = width;
  out.height = height;
  if (width == 0 || height == 0 || source.width == 0 || source.height == 0) return out;
  const Axis across = axis_of(source.width, width);
  const Axis down = axis_of(source.height, height);

  // One output row at a time from the source rows it covers, each filtered across first
  // (premultiplied); no buffer of the whole image's size is needed.
  out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  std::vector<float> row(static_cast<std::size_t>(width) * 4);
  std::vector<float> acc(row.size());
  auto filter_row = [&](std::uint32_t y) {
    const std::uint8_t* in = source.rgba.data() + static_cast<std::size_t>(y) * source.width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = across.taps[x];
      const float* w = across.weights.data() + t.weights;
      const std::uint8_t* p = in + static_cast<std::size_t>(t.first) * 4;
      float r = 0, g = 0, b = 0, a = 0;
      for (std::uint32_t k = 0; k < t.count; ++k, p += 4) {
        const float wa = w[k] * p[3];
        r += wa * p[0];
        g += wa * p[1];
        b += wa * p[2];
        a += wa;
      }
      float* o = row.data() + static_cast<std::size_t>(x) * 4;
      o[0] = r;
      o[1] = g;
      o[2] = b;
      o[3] = a;
    }
  };
  const auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l)); };
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = down.taps[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint32_t k = 0; k < t.count; ++k) {
      filter_row(t.first + k);
      const float w = down.weights[t.weights + k];
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * row[i];
    }
    std::uint8_t* o = out.rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, o += 4) {
      const float* p = acc.data() + static_cast<std::size_t>(x) * 4;
      const float alpha = p[3];  // sum of weight x alpha, 0 to 255
      if (alpha <= 0.0f) {
        o[0] = o[1] = o[2] = o[3] = 0;
        continue;
      }
      o[0] = byte(p[0] / alpha);
      o[1] = byte(p[1] / alpha);
      o[2] = byte(p[2] / alpha);
      o[3] = byte(alpha);
    }
  }
  return out;
}

}  // namespace quillory
