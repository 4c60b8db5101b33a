#include "develop/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "support/fixtures.hpp"

namespace trevane::develop {
namespace {

Plane8 row8(const std::vector<int>& values) {
  Plane8 p(static_cast<int>(values.size()), 1);
  for (int x = 0; x < p.width(); ++x) p.at(x, 0) = static_cast<std::uint8_t>(values[x]);
  return p;
}

Plane8 column8(const std::vector<int>& values) {
  Plane8 p(1, static_cast<int>(values.size()));
  for (int y = 0; y < p.height(); ++y) p.at(0, y) = static_cast<std::uint8_t>(values[y]);
  return p;
}

TEST(FitWithinSize, LongerSideBecomesTheSideAndTheOtherKeepsTheClosestAspect) {
  struct Case {
    int w, h, side, out_w, out_h;
  } cases[] = {
      {600, 900, 800, 533, 800},    // portrait: 533.33 floors
      {900, 600, 800, 800, 533},    // landscape
      {1000, 667, 800, 800, 534},   // 533.6: the ceiling keeps the ratio closer
      {667, 1000, 800, 534, 800},   //
      {1000, 1000, 800, 800, 800},  // square
      {800, 600, 800, 800, 600},    // already fits: unchanged
      {120, 40, 800, 120, 40},      // never enlarges
      {3000, 2, 800, 800, 1},       // 0.53 would be 0: at least 1
      {2, 3000, 384, 1, 384},       //
      {801, 200, 800, 800, 200},    // 199.75: the ceiling
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_within_size(c.w, c.h, c.side), std::make_pair(c.out_w, c.out_h))
        << c.w << "x" << c.h << " into " << c.side;
  }
}

TEST(Resize, ConstantImageStaysExactlyConstantOnEveryPath) {
  struct Case {
    int w, h, out_w, out_h;
  } cases[] = {
      {300, 200, 97, 65},   // direct reduction, both axes
      {300, 200, 300, 61},  // vertical pass only
      {300, 200, 43, 200},  // horizontal pass only
      {900, 700, 61, 47},   // block pre-reduction on both axes, partial edge blocks
      {900, 700, 450, 90},  // pre-reduction on one axis only
      {30, 20, 97, 71},     // enlargement
  };
  for (Filter f : {Filter::lanczos, Filter::triangle}) {
    for (const auto& c : cases) {
      for (std::uint8_t v :
           {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{77}, std::uint8_t{255}}) {
        const Image8 out = resize(Image8(c.w, c.h, v), c.out_w, c.out_h, f);
        ASSERT_EQ(out.width(), c.out_w);
        ASSERT_EQ(out.height(), c.out_h);
        for (std::size_t i = 0; i < out.size(); ++i)
          ASSERT_EQ(out.data()[i], v) << c.w << "x" << c.h << "->" << c.out_w << "x" << c.out_h;
        const Plane8 plane = resize(Plane8(c.w, c.h, v), c.out_w, c.out_h, f);
        for (std::size_t i = 0; i < plane.size(); ++i) ASSERT_EQ(plane.data()[i], v);
      }
      const Plane fp = resize_plane(Plane(c.w, c.h, 0.37f), c.out_w, c.out_h, f);
      for (std::size_t i = 0; i < fp.size(); ++i) ASSERT_FLOAT_EQ(fp.data()[i], 0.37f);
    }
  }
}

TEST(Resize, BlockPreReductionEngagesFromAFactorOfFour) {
  // Triangle filter to one pixel. Below a factor of 4 the filter reads the source directly
  // (weights 2/7, 3/7, 2/7 for 3 -> 1); from 4 on, pairs are averaged first (255, 0 | 0, 0 ->
  // 128 | 0, then halved); a direct filter would give 53. With 5 -> 1 the last block is a single
  // pixel and the frame ends halfway into it (extent 2.5): weights 0.7, 0.9, 0.5 over 2.1.
  struct Case {
    std::vector<int> values;
    int expected;
  } cases[] = {
      {{255, 0, 0}, 73},
      {{255, 0, 0, 0}, 64},
      {{0, 0, 0, 0, 255}, 61},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resize(row8(c.values), 1, 1, Filter::triangle).at(0, 0), c.expected);
    EXPECT_EQ(resize(column8(c.values), 1, 1, Filter::triangle).at(0, 0), c.expected);
  }
}

TEST(Resize, EightBitPathsStayCloseToTheDirectFloatFilter) {
  // The float plane resampler never pre-reduces and never rounds between passes: the 8-bit path
  // must agree with it to rounding when it filters directly, and closely when it pre-reduces.
  const Image photo = testing::synthetic_photo(1200, 800, 3);
  const Image8 photo8 = quantise(photo);
  struct Case {
    int side;
    double max_mean_error;
    int max_error;
  } cases[] = {
      {600, 0.6, 2},   // factor 2: direct
      {200, 1.0, 40},  // factor 6: block pre-reduction first
  };
  for (const auto& c : cases) {
    for (Filter f : {Filter::lanczos, Filter::triangle}) {
      const Image8 got = fit_within(photo8, c.side, f);
      double total = 0;
      int worst = 0;
      for (int ch = 0; ch < 3; ++ch) {
        Plane channel(photo8.width(), photo8.height());
        for (std::size_t i = 0; i < channel.size(); ++i)
          channel.data()[i] = static_cast<float>(photo8.data()[3 * i + ch]);
        const Plane direct = resize_plane(channel, got.width(), got.height(), f);
        for (std::size_t i = 0; i < direct.size(); ++i) {
          const float want = std::clamp(std::round(direct.data()[i]), 0.0f, 255.0f);
          const int err = std::abs(static_cast<int>(want) - got.data()[3 * i + ch]);
          total += err;
          worst = std::max(worst, err);
        }
      }
      EXPECT_LE(total / got.size(), c.max_mean_error) << "side " << c.side;
      EXPECT_LE(worst, c.max_error) << "side " << c.side;
    }
  }
}

// One pass over 8-bit rows (the height kept) rounds once: each output is the float filter's value
// rounded and clipped, but where that value lies within a hair of a tie, which fixed-point
// weights may round either way. Widths cover rows served eight outputs at a time, their ends and
// rows too short for that, on every layout and both filters; values swing between the extremes
// so that Lanczos overshoots and clips.
TEST(Resize, OneEightBitPassIsTheRoundedFloatFilter) {
  struct Case {
    int in_w, out_w;
  } cases[] = {{1031, 400}, {1031, 700}, {517, 1200}, {64, 23}, {9, 5}, {1031, 300}, {40, 17}};
  std::uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    const std::uint32_t r = state >> 24;
    return static_cast<std::uint8_t>(r < 40 ? 0 : r > 215 ? 255 : r);
  };
  for (const auto& c : cases) {
    Image8 img(c.in_w, 3);
    for (std::size_t i = 0; i < img.size(); ++i) img.data()[i] = next();
    Plane8 plane(c.in_w, 3);
    for (std::size_t i = 0; i < plane.size(); ++i) plane.data()[i] = next();
    for (Filter f : {Filter::lanczos, Filter::triangle}) {
      const Image8 got = resize(img, c.out_w, 3, f);
      const Plane8 got_plane = resize(plane, c.out_w, 3, f);
      // The planes the float filter reads: the image's three channels, then the plane.
      for (int ch = 0; ch < 4; ++ch) {
        Plane in(c.in_w, 3);
        for (std::size_t i = 0; i < in.size(); ++i)
          in.data()[i] = ch < 3 ? img.data()[3 * i + ch] : plane.data()[i];
        const Plane want = resize_plane(in, c.out_w, 3, f);
        for (std::size_t i = 0; i < want.size(); ++i) {
          const float v = std::clamp(want.data()[i], 0.0f, 255.0f);
          const int out = ch < 3 ? got.data()[3 * i + ch] : got_plane.data()[i];
          const bool near_tie = std::fabs(v - std::floor(v) - 0.5f) < 1e-3f;
          if (near_tie)
            EXPECT_NEAR(out, v, 0.5f + 1e-3f);
          else
            EXPECT_EQ(out, static_cast<int>(std::lround(v)))
                << c.in_w << "->" << c.out_w << " channel " << ch << " output " << i;
        }
      }
    }
  }
}

TEST(Resize, FitWithinKeepsAnImageThatFitsAndRejectsEmptyTargets) {
  Image8 small(40, 30, 9);
  small.at(3, 4, 1) = 200;
  const Image8 same = fit_within(small, 40);
  ASSERT_EQ(same.width(), 40);
  ASSERT_EQ(same.height(), 30);
  EXPECT_EQ(same.at(3, 4, 1), 200);
  EXPECT_THROW(resize(small, 0, 10, Filter::lanczos), std::invalid_argument);
  EXPECT_THROW(resize_plane(Plane(4, 4), 4, -1), std::invalid_argument);
}

TEST(FitMaxSide, SizesRoundHalfToEven) {
  struct Case {
    int w, h, max_side, out_w, out_h;
  } cases[] = {
      {40, 6, 30, 30, 4},    // 4.5 -> 4
      {40, 10, 30, 30, 8},   // 7.5 -> 8
      {40, 14, 30, 30, 10},  // 10.5 -> 10
      {6, 40, 30, 4, 30},    // portrait
      {40, 2, 30, 30, 2},    // 1.5 -> 2
      {1000, 1, 10, 10, 1},  // 0.01 is lifted to 1 first
      {40, 6, 0, 40, 6},     // 0 turns the reduction off
      {40, 6, 40, 40, 6},    // already fits
  };
  for (const auto& c : cases) {
    const Image out = fit_max_side(Image(c.w, c.h, 0.5f), c.max_side);
    EXPECT_EQ(out.width(), c.out_w) << c.w << "x" << c.h << " to " << c.max_side;
    EXPECT_EQ(out.height(), c.out_h) << c.w << "x" << c.h << " to " << c.max_side;
  }
}

TEST(FitMaxSide, EachChannelIsItsOwnPlaneAndOvershootIsKept) {
  Image img = testing::synthetic_photo(90, 60, 5);
  // A hard step in the red channel only: Lanczos rings on both sides of it.
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 90; ++x) img.at(x, y, 0) = x < 45 ? 0.0f : 1.0f;
  // The RGB rows are filtered two outputs at a time: an odd width leaves one on its own.
  for (const auto& [side, height] : {std::pair{39, 26}, std::pair{40, 27}}) {  // 26, 26.67
    const Image sized = fit_max_side(img.clone(), side);
    ASSERT_EQ(sized.width(), side);
    ASSERT_EQ(sized.height(), height);
    for (int c = 0; c < 3; ++c) {
      const Plane alone = resize_plane(extract_channel(img, c), side, height);
      for (std::size_t i = 0; i < alone.size(); ++i)
        ASSERT_EQ(sized.data()[3 * i + c], alone.data()[i]) << side << " channel " << c;
    }
  }
  const Image out = fit_max_side(img.clone(), 40);
  float lo = 1, hi = 0;
  for (std::size_t i = 0; i < out.pixel_count(); ++i) {
    lo = std::min(lo, out.data()[3 * i]);
    hi = std::max(hi, out.data()[3 * i]);
  }
  EXPECT_LT(lo, 0.0f);
  EXPECT_GT(hi, 1.0f);
}

}  // namespace
}  // namespace trevane::develop
