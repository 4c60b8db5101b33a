#include "scene/straighten.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "develop/image.hpp"
#include "support/fixtures.hpp"

namespace trevane::scene {
namespace {

using develop::Image;
using develop::Plane;

// Each pixel holds its own source coordinates (x, y) and a negative copy of x, so the output
// tells where it sampled from; bilinear interpolation of a linear ramp is exact away from edges.
Image coordinate_image(int w, int h) {
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      img.at(x, y, 0) = static_cast<float>(x);
      img.at(x, y, 1) = static_cast<float>(y);
      img.at(x, y, 2) = -static_cast<float>(x);
    }
  return img;
}

TEST(RotateLevel, KeepsTheLargestUprightRectangle) {
  struct Case {
    int w, h;
    double angle;
    int out_w, out_h;
  } cases[] = {
      {600, 400, 3.0, 581, 370}, {600, 400, -6.0, 567, 342}, {300, 200, 0.3, 298, 198},
      {200, 300, 6.0, 171, 283}, {100, 100, 45.0, 70, 70},  // two-corner branch
      {300, 100, 10.0, 287, 50},                            // two-corner branch
      {3, 3, 30.0, 2, 2},                                   // never below 2
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level_size(c.w, c.h, c.angle), std::make_pair(c.out_w, c.out_h))
        << c.w << "x" << c.h << " at " << c.angle;
    const Image out = rotate_level(Image(c.w, c.h, 0.5f), c.angle);
    EXPECT_EQ(out.width(), c.out_w);
    EXPECT_EQ(out.height(), c.out_h);
  }
}

TEST(RotateLevel, ZeroAngleReturnsThePictureUnchanged) {
  const Image img = testing::synthetic_photo(64, 48, 2);
  const Image out = rotate_level(img, 0.0);
  ASSERT_EQ(out.width(), 64);
  ASSERT_EQ(out.height(), 48);
  for (std::size_t i = 0; i < img.size(); ++i) ASSERT_EQ(out.data()[i], img.data()[i]);
}

TEST(RotateLevel, PositiveAngleTurnsCounterClockwiseAsDisplayed) {
  const int w = 600, h = 400;
  const Image out = rotate_level(coordinate_image(w, h), 6.0);
  const auto source = [&](int i, int j) {
    return std::make_pair(out.at(i, j, 0), out.at(i, j, 1));
  };
  const int last_col = out.width() - 1, last_row = out.height() - 1;
  // Top-left corner: on the source's top edge, well right of its top-left corner.
  auto [x, y] = source(0, 0);
  EXPECT_LT(y, 2.0f);
  EXPECT_GT(x, 20.0f);
  // Bottom-left corner: on the source's left edge, well above its bottom-left corner.
  std::tie(x, y) = source(0, last_row);
  EXPECT_LT(x, 2.0f);
  EXPECT_LT(y, h - 20.0f);
  // Bottom-right: on the bottom edge, left of the corner; top-right: on the right edge, below.
  std::tie(x, y) = source(last_col, last_row);
  EXPECT_GT(y, h - 3.0f);
  EXPECT_LT(x, w - 20.0f);
  std::tie(x, y) = source(last_col, 0);
  EXPECT_GT(x, w - 3.0f);
  EXPECT_GT(y, 20.0f);
  // The centre stays put.
  std::tie(x, y) = source(out.width() / 2, out.height() / 2);
  EXPECT_NEAR(x, w / 2.0, 1.0);
  EXPECT_NEAR(y, h / 2.0, 1.0);

  // A clockwise turn mirrors this: the top-left corner now lies on the source's left edge.
  const Image cw = rotate_level(coordinate_image(w, h), -6.0);
  EXPECT_LT(cw.at(0, 0, 0), 2.0f);
  EXPECT_GT(cw.at(0, 0, 1), 20.0f);
}

TEST(RotateLevel, PlaneTurnsLikeEachChannelAndValuesAreNotClipped) {
  const Image img = coordinate_image(120, 90);  // values from -119 to 119
  const Image out = rotate_level(img, 4.5);
  for (int c = 0; c < 3; ++c) {
    const Plane turned = rotate_level(develop::extract_channel(img, c), 4.5);
    ASSERT_EQ(turned.width(), out.width());
    ASSERT_EQ(turned.height(), out.height());
    for (std::size_t i = 0; i < turned.size(); ++i)
      ASSERT_EQ(turned.data()[i], out.data()[3 * i + c]) << "channel " << c;
  }
  float lo = 0, hi = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    lo = std::min(lo, out.data()[i]);
    hi = std::max(hi, out.data()[i]);
  }
  EXPECT_LT(lo, -100.0f);
  EXPECT_GT(hi, 100.0f);
}

}  // namespace
}  // namespace trevane::scene
