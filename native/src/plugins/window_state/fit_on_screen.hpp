#pragma once
// Where a saved window goes on the monitors there are now: a state saved on a larger screen, or on
// a monitor since unplugged, would otherwise put the window where nobody can reach it.
#include <cstdint>
#include <vector>

#include "shell/api/window.hpp"

namespace quillory {

// The window's saved geometry fitted into the work area of the monitor holding most of it: moved
// in, shrunk to fit (never below the minimum), or centred on the first area (the primary monitor)
// when no monitor holds any of it. A side the minimum does not fit on is laid at the area's
// top or left edge, so that the title row and its buttons stay on the screen. No areas: unchanged.
WindowGeometry fit_on_screen(const WindowGeometry& saved, const std::vector<ScreenArea>& work_areas,
                             std::uint32_t min_width, std::uint32_t min_height);

}  // namespace quillory
