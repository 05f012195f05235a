// Fitting a saved window into the monitors there are now.
#include <gtest/gtest.h>

#include <string>

#include "plugins/window_state/fit_on_screen.hpp"

namespace quillory {
namespace {

// Writing both geometries as text lets one comparison cover all four numbers, and a failure shows
// them in readable form.
std::string text(const WindowGeometry& g) {
  return "(" + std::to_string(g.x) + ", " + std::to_string(g.y) + ") " + std::to_string(g.width) + " x " +
         std::to_string(g.height);
}

TEST(FitOnScreen, PutsTheWindowWhereItCanBeReached) {
  const ScreenArea small{0, 0, 1280, 720};
  // A panel takes the top 24 rows, so the usable area starts at y 24 and ends at 800.
  const ScreenArea below_panel{0, 24, 1280, 776};
  const ScreenArea left{0, 0, 1920, 1080};
  const ScreenArea right{1920, 0, 1280, 1024};
  struct Case {
    const char* what;
    WindowGeometry saved;
    std::vector<ScreenArea> areas;
    WindowGeometry expected;
  };
  // A window too far right or down is moved until its far edge meets the area's: 1280 - 800 = 480
  // and 720 - 600 = 120. One across two monitors goes where more of it lies: from 1500, 420
  // columns are on the left and 380 on the right, so it moves to 1920 - 800 = 1120. One that
  // touches no area is centred: (1920 - 800) / 2 = 560.
  const Case cases[] = {
      {"inside: left alone", {100, 100, 800, 600}, {small}, {100, 100, 800, 600}},
      {"past the bottom right of a smaller screen: moved in", {1000, 520, 800, 600}, {small}, {480, 120, 800, 600}},
      {"above and left of the screen: moved in", {-300, -50, 800, 600}, {small}, {0, 0, 800, 600}},
      {"under a top panel: moved below it", {10, 0, 800, 600}, {below_panel}, {10, 24, 800, 600}},
      {"larger than the screen: shrunk to it", {-20, -20, 1600, 1000}, {small}, {0, 0, 1280, 720}},
      {"shrunk no further than the minimum; the top kept on the screen",
       {100, 100, 800, 600},
       {{0, 0, 1280, 300}},
       {100, 0, 800, 370}},
      {"a logical screen of 640 x 360 (scale 2 on 1280 x 720)",
       {500, 300, 400, 400},
       {{0, 0, 640, 360}},
       {240, 0, 400, 370}},
      {"narrower than the minimum: the left edge kept", {50, 50, 800, 600}, {{0, 0, 300, 800}}, {0, 50, 370, 600}},
      {"on the second monitor, past its corner: fitted there",
       {2900, 900, 800, 600},
       {left, right},
       {2400, 424, 800, 600}},
      {"across two monitors: into the one holding most of it",
       {1500, 100, 800, 600},
       {left, right},
       {1120, 100, 800, 600}},
      {"on a monitor since unplugged: centred on the primary", {2500, 100, 800, 600}, {left}, {560, 240, 800, 600}},
      {"far away and too large: centred and shrunk", {5000, 5000, 1600, 1000}, {small}, {0, 0, 1280, 720}},
      {"no monitor known: left alone", {5000, 5000, 800, 600}, {}, {5000, 5000, 800, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 370 is the smallest width and height. It wins over the screen size, so on an area 300 high
    // the window stays 370 high and runs over the bottom edge, with its top at 0.
    EXPECT_EQ(text(fit_on_screen(c.saved, c.areas, 370, 370)), text(c.expected));
  }
}

}  // namespace
}  // namespace quillory
