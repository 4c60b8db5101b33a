// What the chart report measures on a developed picture: the 24 patches of a ColorChecker Classic
// at a grid fixed per chart photo, their CIE L*a*b* (D50, through LittleCMS from sRGB) against the
// published reference values with CIEDE2000, the share of clipped pixels, and whether a border
// row or column differs from the picture beside it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "develop/image.hpp"

namespace trevane::evaluate {

struct Lab {
  double L = 0, a = 0, b = 0;
};

// The centres of patches 1 (dark skin), 6 (bluish green), 19 (white) and 24 (black), as
// fractions of the picture's width and height; the others lie on the grid between them.
struct ChartGrid {
  double x1, y1, x6, y6, x19, y19, x24, y24;
};

// The published L*a*b* (D50) values of the ColorChecker Classic, patch 1 to 24.
const std::array<Lab, 24>& colorchecker_reference();
extern const char* const PATCH_NAMES[24];

struct PixelBox {
  int x0, y0, x1, y1;  // columns x0..x1-1, rows y0..y1-1
};

// The sampling box of each patch: the middle of the patch, a fifth of the pitch either side of
// its centre, so a frame cropped a little differently by another developer still samples inside.
std::array<PixelBox, 24> patch_boxes(const ChartGrid& grid, int width, int height);
// Mean sRGB of each box, converted to L*a*b* D50.
std::array<Lab, 24> measure_patches(const develop::Image8& img, const ChartGrid& grid);
double ciede2000(const Lab& a, const Lab& b);
double chroma(const Lab& c);

// Pixels with a channel at 254 or more, in percent.
double clipped_percent(const develop::Image8& img);

// The largest step (8-bit levels, mean of a line) between neighbouring lines among the four
// outermost rows or columns of a side; `side` names the worst. A few levels is texture; two
// black columns beside the picture step by tens.
struct BorderCheck {
  double worst = 0;
  std::string side;
};
BorderCheck border_check(const develop::Image8& img);

// 95th percentile of the per-channel differences, in levels, of two pictures of one size.
int p95_difference(const develop::Image8& a, const develop::Image8& b);
// Mean (max - min) of the channels of `a` over that of `b`.
double saturation_ratio(const develop::Image8& a, const develop::Image8& b);
// sRGB pixels re-encoded in Adobe RGB (1998) by LittleCMS.
develop::Image8 in_adobe_rgb(const develop::Image8& srgb);

// The picture with the sampling boxes outlined, to see that the grid sits on the patches.
develop::Image8 draw_boxes(const develop::Image8& img, const ChartGrid& grid);

}  // namespace trevane::evaluate
