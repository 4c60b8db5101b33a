#include "develop/filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace trevane::develop {
namespace {

Plane8 rows_of(const std::vector<int>& row, int height) {
  Plane8 p(static_cast<int>(row.size()), height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < p.width(); ++x) p.at(x, y) = static_cast<std::uint8_t>(row[x]);
  return p;
}

std::vector<int> row_of(const Plane8& p, int y) {
  std::vector<int> v;
  for (int x = 0; x < p.width(); ++x) v.push_back(p.at(x, y));
  return v;
}

TEST(GaussianBlur, ConstantPlaneStaysExactlyConstant) {
  // Radii below one box pixel, ordinary ones, and ones far wider than the plane (edge extension
  // then dominates every window).
  for (float radius : {0.5f, 1.2f, 5.0f, 28.0f, 62.0f, 70.0f, 200.0f}) {
    for (std::uint8_t v :
         {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{128}, std::uint8_t{255}}) {
      const Plane8 in(37, 23, v);
      const Plane8 blurred = gaussian_blur(in, radius);
      const Plane8 sharpened = unsharp_mask(in, radius, 300, 0);
      for (std::size_t i = 0; i < in.size(); ++i) {
        ASSERT_EQ(blurred.data()[i], v) << "radius " << radius;
        ASSERT_EQ(sharpened.data()[i], v) << "radius " << radius;
      }
    }
  }
}

TEST(GaussianBlur, SpikeSpreadsSymmetricallyWithExtendedEdges) {
  // Radius 1.2 gives a box of radius 0.4615: a 3-tap kernel 0.24 / 0.52 / 0.24 in 24-bit fixed
  // point, applied three times with rounding after each pass. Identical rows make the vertical
  // passes an identity, so the result is the 1-D one.
  const Plane8 in = rows_of({100, 100, 100, 100, 160, 100, 100, 100, 100}, 3);
  const Plane8 out = gaussian_blur(in, 1.2f);
  for (int y = 0; y < 3; ++y)
    EXPECT_EQ(row_of(out, y), (std::vector<int>{100, 101, 105, 114, 119, 114, 105, 101, 100}));

  // A single bright pixel spreads alike in x and y, up to the rounding of the horizontal passes,
  // which come first.
  Plane8 dot(15, 15, 0);
  dot.at(7, 7) = 255;
  const Plane8 b = gaussian_blur(dot, 2.0f);
  for (int i = 0; i < 15; ++i)
    for (int j = 0; j < 15; ++j) ASSERT_NEAR(b.at(i, j), b.at(j, i), 1) << i << "," << j;
  EXPECT_GT(b.at(7, 7), b.at(8, 7));
  EXPECT_GT(b.at(8, 7), b.at(10, 7));
}

TEST(GaussianBlur, RowsAndColumnsBlurAlike) {
  // A plane of identical rows leaves only the horizontal passes at work, one of identical columns
  // only the vertical ones: both must give the same line, for lengths around the vector widths
  // and radii narrower and wider than the plane.
  std::srand(7);
  for (int length : {1, 2, 7, 8, 9, 16, 23, 40, 97}) {
    std::vector<int> line(static_cast<std::size_t>(length));
    for (int& v : line) v = std::rand() % 256;
    Plane8 across(length, 3), down(3, length);
    for (int i = 0; i < length; ++i)
      for (int j = 0; j < 3; ++j) {
        across.at(i, j) = static_cast<std::uint8_t>(line[static_cast<std::size_t>(i)]);
        down.at(j, i) = static_cast<std::uint8_t>(line[static_cast<std::size_t>(i)]);
      }
    for (float radius : {0.7f, 1.2f, 3.0f, 9.0f, 28.0f}) {
      const Plane8 a = gaussian_blur(across, radius), b = gaussian_blur(down, radius);
      for (int i = 0; i < length; ++i)
        ASSERT_EQ(a.at(i, 1), b.at(1, i))
            << "length " << length << " radius " << radius << " at " << i;
    }
  }
}

TEST(GaussianBlur, WholePlaneBlursAsItsLinesDo) {
  // A one-pixel-high plane has only its horizontal passes at work, a one-pixel-wide one only its
  // vertical ones. The whole plane, taken 64 rows and 64 columns at a time and turned in 16 x 16
  // blocks for the horizontal passes, with ragged ends, must give each of its rows blurred alone,
  // then each column of that blurred alone.
  std::srand(11);
  for (const auto& [w, h] :
       {std::pair{16, 16}, {17, 31}, {48, 33}, {70, 19}, {5, 40}, {131, 67}, {64, 129}}) {
    Plane8 in(w, h);
    for (std::size_t i = 0; i < in.size(); ++i)
      in.data()[i] = static_cast<std::uint8_t>(std::rand());
    // Radii from the 3-tap box to the widest with 16-bit running sums, and one past it.
    for (float radius : {1.2f, 9.0f, 28.0f, 62.0f, 70.0f}) {
      Plane8 across(w, h);
      for (int y = 0; y < h; ++y) {
        Plane8 line(w, 1);
        for (int x = 0; x < w; ++x) line.at(x, 0) = in.at(x, y);
        const Plane8 blurred = gaussian_blur(line, radius);
        for (int x = 0; x < w; ++x) across.at(x, y) = blurred.at(x, 0);
      }
      const Plane8 whole = gaussian_blur(in, radius);
      for (int x = 0; x < w; ++x) {
        Plane8 line(1, h);
        for (int y = 0; y < h; ++y) line.at(0, y) = across.at(x, y);
        const Plane8 blurred = gaussian_blur(line, radius);
        for (int y = 0; y < h; ++y)
          ASSERT_EQ(whole.at(x, y), blurred.at(0, y))
              << w << " x " << h << " radius " << radius << " at " << x << "," << y;
      }
    }
  }
}

TEST(GaussianBlur, ZeroRadiusCopiesAndNegativeRadiusIsRejected) {
  const Plane8 in = rows_of({0, 255, 0, 255}, 2);
  EXPECT_EQ(row_of(gaussian_blur(in, 0.0f), 1), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_THROW(gaussian_blur(in, -1.0f), std::invalid_argument);
}

TEST(UnsharpMask, ThresholdIsStrictAndCorrectionTruncatesTowardZero) {
  // Blurred row (see above): 100 101 105 114 119 114 105 101 100, so d = 0 -1 -5 -14 41 ...
  const Plane8 in = rows_of({100, 100, 100, 100, 160, 100, 100, 100, 100}, 3);
  struct Case {
    int percent, threshold;
    std::vector<int> expected;
  } cases[] = {
      // d = -5: -2.75 becomes -2, not -3; d = -1 is within the threshold and untouched.
      {55, 2, {100, 100, 98, 93, 182, 93, 98, 100, 100}},
      // |d| = 5 is not above a threshold of 5.
      {55, 5, {100, 100, 100, 93, 182, 93, 100, 100, 100}},
      // Large corrections clip at both ends of the 8-bit range.
      {500, 2, {100, 100, 75, 30, 255, 30, 75, 100, 100}},
      {1000, 2, {100, 100, 50, 0, 255, 0, 50, 100, 100}},
  };
  for (const auto& c : cases) {
    const Plane8 out = unsharp_mask(in, 1.2f, c.percent, c.threshold);
    EXPECT_EQ(row_of(out, 1), c.expected)
        << "percent " << c.percent << " threshold " << c.threshold;
  }
}

TEST(UnsharpMask, EveryValueIsTheFormulaOverTheBlur) {
  // Noise with hard extremes gives differences across the whole range on either side; the
  // percents straddle those the 16-bit loop takes (0 to 128) and the thresholds straddle the
  // ends of what a difference can be.
  std::srand(5);
  Plane8 in(131, 37);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const int r = std::rand() % 300;
    in.data()[i] = static_cast<std::uint8_t>(r < 40 ? 0 : r > 260 ? 255 : r - 40);
  }
  const Plane8 blurred = gaussian_blur(in, 1.2f);
  for (int percent : {0, 1, 55, 99, 100, 127, 128, 129, 300, -20}) {
    for (int threshold : {-5, 0, 2, 254, 255, 300}) {
      const Plane8 out = unsharp_mask(in, 1.2f, percent, threshold);
      for (std::size_t i = 0; i < in.size(); ++i) {
        const int v = in.data()[i], diff = v - blurred.data()[i];
        const int want =
            std::abs(diff) > threshold ? std::clamp(v + diff * percent / 100, 0, 255) : v;
        ASSERT_EQ(out.data()[i], want) << "percent " << percent << " threshold " << threshold
                                       << " value " << v << " blurred " << int(blurred.data()[i]);
      }
    }
  }
}

TEST(YCbCr, KnownColoursFollowTheJfifMatrix) {
  struct Case {
    int r, g, b, y, cb, cr;
  } cases[] = {
      {0, 0, 0, 0, 128, 128},   {255, 255, 255, 255, 128, 128}, {255, 0, 0, 76, 85, 255},
      {0, 255, 0, 150, 44, 21}, {0, 0, 255, 29, 255, 107},      {128, 128, 128, 128, 128, 128},
  };
  Image8 img(static_cast<int>(std::size(cases)), 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    img.at(static_cast<int>(i), 0, 0) = static_cast<std::uint8_t>(cases[i].r);
    img.at(static_cast<int>(i), 0, 1) = static_cast<std::uint8_t>(cases[i].g);
    img.at(static_cast<int>(i), 0, 2) = static_cast<std::uint8_t>(cases[i].b);
  }
  const auto ycc = rgb_to_ycbcr(img);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const int x = static_cast<int>(i);
    EXPECT_EQ(ycc[0].at(x, 0), cases[i].y) << i;
    EXPECT_EQ(ycc[1].at(x, 0), cases[i].cb) << i;
    EXPECT_EQ(ycc[2].at(x, 0), cases[i].cr) << i;
  }
}

TEST(YCbCr, RoundTripOfEveryColourIsWithinOne) {
  // Every 3rd level on each axis, endpoints included: 86^3 colours.
  std::vector<int> levels;
  for (int v = 0; v <= 255; v += 3) levels.push_back(v);
  const int n = static_cast<int>(levels.size());
  Image8 img(n * n, n);
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        std::uint8_t* p = &img.at(g * n + r, b);
        p[0] = static_cast<std::uint8_t>(levels[r]);
        p[1] = static_cast<std::uint8_t>(levels[g]);
        p[2] = static_cast<std::uint8_t>(levels[b]);
      }
  const Image8 back = ycbcr_to_rgb(rgb_to_ycbcr(img));
  int worst = 0;
  for (std::size_t i = 0; i < img.size(); ++i)
    worst = std::max(worst, std::abs(int{img.data()[i]} - int{back.data()[i]}));
  EXPECT_LE(worst, 1);
}

// The sharpening replaces only the luma: Y alone is rgb_to_ycbcr's Y, and a new Y with the
// picture's own chroma is ycbcr_to_rgb of the three planes, for the picture's luma and for one
// that pushes every colour out of gamut somewhere.
TEST(YCbCr, NewLumaKeepsThePicturesOwnChroma) {
  Image8 img(61, 47);
  for (std::size_t i = 0; i < img.size(); ++i)
    img.data()[i] = static_cast<std::uint8_t>((i * 37 + i / 7 * 11) % 256);
  const auto planes = rgb_to_ycbcr(img);
  const Plane8 y = jfif_luma(img);
  ASSERT_TRUE(std::equal(y.data(), y.data() + y.size(), planes[0].data()));
  Plane8 other(img.width(), img.height());
  for (std::size_t i = 0; i < other.size(); ++i)
    other.data()[i] = static_cast<std::uint8_t>((planes[0].data()[i] * 7 + 13) % 256);
  for (const Plane8* luma : {&planes[0], static_cast<const Plane8*>(&other)}) {
    const Image8 want = ycbcr_to_rgb({luma->clone(), planes[1].clone(), planes[2].clone()});
    const Image8 got = with_jfif_luma(img.clone(), *luma);
    EXPECT_TRUE(std::equal(got.data(), got.data() + got.size(), want.data()));
  }
  EXPECT_THROW(with_jfif_luma(img.clone(), Plane8(3, 3)), std::invalid_argument);
}

TEST(YCbCr, NewLumaOverTheColourCubeIsTheFormulaExactly) {
  // Every green and blue with every fifth red, each against a luma that sweeps the whole range
  // (many pixels clip at either end): the wide conversions and their scalar tails, row widths
  // not a multiple of sixteen included, must give the JFIF integers, to and from RGB.
  Image8 img(256 * 4 + 7, 256 * 52 / 4);
  Plane8 luma(img.width(), img.height());
  for (std::size_t i = 0; i < img.pixel_count() && i < 256u * 256u * 52u; ++i) {
    img.data()[3 * i] = static_cast<std::uint8_t>(i / 65536 * 5);
    img.data()[3 * i + 1] = static_cast<std::uint8_t>(i / 256);
    img.data()[3 * i + 2] = static_cast<std::uint8_t>(i);
    luma.data()[i] = static_cast<std::uint8_t>(i * 97 + i / 251);
  }
  const auto planes = rgb_to_ycbcr(img);
  const Plane8 y = jfif_luma(img);
  EXPECT_TRUE(std::equal(y.data(), y.data() + y.size(), planes[0].data()));
  const Image8 want = ycbcr_to_rgb({luma.clone(), planes[1].clone(), planes[2].clone()});
  const Image8 got = with_jfif_luma(img.clone(), luma);
  EXPECT_TRUE(std::equal(got.data(), got.data() + got.size(), want.data()));
}

TEST(YCbCr, InverseClipsOutOfGamutTriples) {
  // Y 255 with strong red chroma asks for R far above 255 and B below 0.
  std::array<Plane8, 3> planes{Plane8(1, 1, 255), Plane8(1, 1, 0), Plane8(1, 1, 255)};
  const Image8 rgb = ycbcr_to_rgb(planes);
  EXPECT_EQ(rgb.at(0, 0, 0), 255);
  EXPECT_EQ(rgb.at(0, 0, 2), 28);  // 255 - 1.772 * 128 = 28.2
  planes[0] = Plane8(1, 1, 0);
  EXPECT_EQ(ycbcr_to_rgb(planes).at(0, 0, 2), 0);
  std::array<Plane8, 3> mismatched{Plane8(2, 1), Plane8(1, 1), Plane8(1, 1)};
  EXPECT_THROW(ycbcr_to_rgb(mismatched), std::invalid_argument);
}

}  // namespace
}  // namespace trevane::develop
