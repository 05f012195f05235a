/*
 * Draws the pictogram in code, so it can be rendered at any pixel size without an image to load.
 * For each pixel the renderer asks how much of it a shape covers and passes that fraction as the
 * alpha to blend, first for the background and then for the ink on top. An outline is the coverage
 * of a larger rounded rectangle minus that of a smaller one.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "manifest/context.hpp"

namespace quillory {

namespace {

// Coverage of a pixel by a rounded rectangle, 4 x 4 supersampled.
float rounded_rect_coverage(float px, float py, float x0, float y0, float x1, float y1, float r) {
  // The 16 samples sit at 1/8, 3/8, 5/8 and 7/8 of the pixel in each direction, so coverage moves
  // in steps of 1/16.
  int hits = 0;
  for (int sy = 0; sy < 4; ++sy)
    for (int sx = 0; sx < 4; ++sx) {
      float x = px + (sx + 0.5f) / 4, y = py + (sy + 0.5f) / 4;
      if (x < x0 || x > x1 || y < y0 || y > y1) continue;
      // The clamp finds the nearest point of the rectangle shrunk by r; a sample counts when it
      // lies within r of it, which rounds only the corners. r must not exceed half the shorter
      // side, or clamp gets reversed bounds.
      float cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) ++hits;
    }
  return hits / 16.0f;
}

// Coverage of a stroked rounded-rectangle outline (the ring between outer and inner shapes).
float outline_coverage(float px, float py, float x0, float y0, float x1, float y1, float r, float w) {
  float outer = rounded_rect_coverage(px, py, x0 - w / 2, y0 - w / 2, x1 + w / 2, y1 + w / 2, r + w / 2);
  float inner =
      rounded_rect_coverage(px, py, x0 + w / 2, y0 + w / 2, x1 - w / 2, y1 - w / 2, std::max(0.0f, r - w / 2));
  return std::max(0.0f, outer - inner);
}

// Source-over compositing on straight alpha: colours run 0 to 255 and a runs 0 to 1. Ink 38 at a =
// 0.5 over opaque 200 gives 119.
void blend(std::uint8_t* p, float r, float g, float b, float a) {
  float da = p[3] / 255.0f;
  float oa = a + da * (1 - a);
  // Nothing is visible here, and mix would divide by zero.
  if (oa <= 0) return;
  auto mix = [&](float src, std::uint8_t dst) { return (src * a + dst * da * (1 - a)) / oa; };
  p[0] = static_cast<std::uint8_t>(std::lround(mix(r, p[0])));
  p[1] = static_cast<std::uint8_t>(std::lround(mix(g, p[1])));
  p[2] = static_cast<std::uint8_t>(std::lround(mix(b, p[2])));
  p[3] = static_cast<std::uint8_t>(std::lround(oa * 255));
}

}  // namespace

// A dark clipboard outline (24-unit grid, stroke 2) on a grey rounded square with a vertical gradient.
std::vector<std::uint8_t> render_app_icon_rgba(int size) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4, 0);
  const float s = static_cast<float>(size);
  // At 32 pixels the radius is 6.5, the padding 5.5 and one grid unit (32 - 11) / 24 = 0.875
  // pixels.
  const float radius = 0.203125f * s, pad = 0.171875f * s;
  const float unit = (s - 2 * pad) / 24.0f;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      float t = (y + 0.5f) / s;
      // Runs from 200 at the top edge to 160 at the bottom, sampled at the row's centre.
      float grey = 200 + (160 - 200) * t;
      float bg = rounded_rect_coverage(x, y, 0, 0, s, s, radius);
      if (bg > 0) blend(p, grey, grey, grey, bg);
      auto gx = [&](float u) { return pad + u * unit; };
      // Board: rect 4..20 x 4..22, radius 2; clip: rect 8..16 x 2..6, radius 1.
      float board = outline_coverage(x, y, gx(4), gx(4), gx(20), gx(22), 2 * unit, 2 * unit);
      float clip = outline_coverage(x, y, gx(8), gx(2), gx(16), gx(6), 1 * unit, 2 * unit);
      // The two outlines overlap where the clip crosses the board's top edge, so their sum is
      // capped at full ink.
      float ink = std::min(1.0f, board + clip);
      if (ink > 0) blend(p, 0x26, 0x26, 0x26, ink);
    }
  return px;
}

}  // namespace quillory
