// The window's first size on screens of every size: never taller or wider than the work area,
// never below the minimum where the screen allows it.
#include <gtest/gtest.h>

#include "shell/window.hpp"

using trevane::shell::first_window_size;
using trevane::shell::WindowOptions;

TEST(WindowSize, FitsTheWorkArea) {
  const WindowOptions o;  // 1180 x 940, at least 920 x 640
  const struct {
    int area_w, area_h, w, h;
  } cases[] = {
      {1920, 1080, 1180, 940},  // room for the preferred size
      {1440, 900, 1180, 852},   // a 900 px laptop: the whole window shows
      {1366, 768, 1180, 720},
      {1024, 600, 976, 600},    // below the minimum height: the screen wins
      {0, 0, 1180, 940},        // no monitor known
  };
  for (const auto& c : cases) {
    const auto s = first_window_size(o, c.area_w, c.area_h);
    EXPECT_EQ(s.width, c.w) << c.area_w << " x " << c.area_h;
    EXPECT_EQ(s.height, c.h) << c.area_w << " x " << c.area_h;
    if (c.area_h > 0) {
      EXPECT_LE(s.height, c.area_h);
    }
  }
}
