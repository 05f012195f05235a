/*
 * Picks the work area that shares the most pixels with the saved rectangle, then fits width and
 * height into it separately, each as a start and a length. When no area shares any pixel, the
 * first one is used and the window is centred on it.
 */
#include "plugins/window_state/fit_on_screen.hpp"

#include <algorithm>

namespace quillory {

namespace {

std::int64_t overlap(std::int64_t a0, std::int64_t a_len, std::int64_t b0, std::int64_t b_len) {
  return std::max<std::int64_t>(0, std::min(a0 + a_len, b0 + b_len) - std::max(a0, b0));
}

struct Span {
  std::int32_t start;
  std::uint32_t length;
};

// One axis: the length shrunk to the area (down to the minimum), the start moved in, or centred.
Span fit_axis(std::int32_t start, std::uint32_t length, std::int32_t area_start, std::int32_t area_length,
              std::uint32_t minimum, bool centre) {
  const std::int64_t room = std::max(area_length, 0);
  // In an area from 0 to 1920, a span at 1800 of length 800 keeps its length and moves to 1120; a
  // length of 2500 becomes 1920 and starts at 0.
  std::int64_t len = std::min<std::int64_t>(length, room);
  len = std::max<std::int64_t>(len, minimum);
  // With no room and a zero minimum, the saved length stands.
  if (len <= 0) len = length;
  std::int64_t at = start;
  if (len > room)
    at = area_start;  // keeps the top (the title row) and the left edge in sight
  else if (centre)
    at = area_start + (room - len) / 2;
  else
    at = std::clamp<std::int64_t>(at, area_start, area_start + room - len);
  return {static_cast<std::int32_t>(at), static_cast<std::uint32_t>(len)};
}

}  // namespace

WindowGeometry fit_on_screen(const WindowGeometry& saved, const std::vector<ScreenArea>& work_areas,
                             std::uint32_t min_width, std::uint32_t min_height) {
  if (work_areas.empty()) return saved;
  const ScreenArea* best = nullptr;
  std::int64_t best_overlap = 0;
  for (const auto& area : work_areas) {
    std::int64_t o =
        overlap(saved.x, saved.width, area.x, area.width) * overlap(saved.y, saved.height, area.y, area.height);
    // Strictly greater, so a tie keeps the earlier area and zero overlap leaves best null, which
    // leads to centring.
    if (o > best_overlap) {
      best = &area;
      best_overlap = o;
    }
  }
  const bool centre = best == nullptr;
  const ScreenArea& area = best ? *best : work_areas.front();
  Span h = fit_axis(saved.x, saved.width, area.x, area.width, min_width, centre);
  Span v = fit_axis(saved.y, saved.height, area.y, area.height, min_height, centre);
  return {h.start, v.start, h.length, v.length};
}

}  // namespace quillory
