#include "develop/local_tone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <utility>

#include "develop/colour.hpp"
#include "develop/guided_filter.hpp"
#include "develop/parallel.hpp"

namespace trevane::develop {
namespace {

// A grey image whose value at (x, y) is f(x, y).
Image grey(int w, int h, const std::function<float(int, int)>& f) {
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img.at(x, y, c) = f(x, y);
  return img;
}

// Grey 2000 x 1000 (large enough for the subsampled guided filter, whose coefficients are exact
// far from edges): value `left` for x < 900, `right` from there, and a white block of `block_w` x
// `block_h` px around (1700, 500).
Image regions(float left, float right, int block_w, int block_h) {
  const int x0 = 1700 - block_w / 2, y0 = 500 - block_h / 2;
  return grey(2000, 1000, [=](int x, int y) {
    if (x >= x0 && x < x0 + block_w && y >= y0 && y < y0 + block_h) return 1.0f;
    return x < 900 ? left : right;
  });
}
constexpr int LEFT_X = 400, LEFT_Y = 500, RIGHT_X = 1200, RIGHT_Y = 200, BLOCK_X = 1700,
              BLOCK_Y = 500;

// Share of `n` pixels out of 100 x 100 at 0.95, the rest at 0.5.
Image with_bright_pixels(int n) {
  return grey(100, 100, [n](int x, int y) { return y * 100 + x < n ? 0.95f : 0.5f; });
}

double region_std(const Image& img, int x0, int y0, int x1, int y1) {
  double s = 0, s2 = 0;
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const double v = img.at(x, y, 1);
      s += v;
      s2 += v * v;
      ++n;
    }
  return std::sqrt(std::max(0.0, s2 / n - (s / n) * (s / n)));
}

// The local tone mapping written plainly at full resolution: the three bases, the texture and
// its two window means and the highlight weight all per pixel, then the new luma and the chroma
// boost. The correction works the slow parts out on the guided filter's working plane instead;
// this is what it must stay close to.
Image local_tone_reference(const Image& in, double eff, bool detail_only) {
  const int W = in.width(), H = in.height();
  const Plane l = luma(in);
  const LocalToneRadii r = local_tonemap_radii(W, H);
  const Plane f = guided_base(l, r.fine, 0.0015), md = guided_base(l, r.medium, 0.004),
              base = guided_base(l, r.large, 0.01);
  auto window_mean = [&](const Plane& p) {
    Plane sums = box_filter_sum(p, r.texture);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int n = (std::min(x + r.texture, W - 1) - std::max(x - r.texture, 0) + 1) *
                      (std::min(y + r.texture, H - 1) - std::max(y - r.texture, 0) + 1);
        sums.at(x, y) /= static_cast<float>(n);
      }
    return sums;
  };
  auto smooth = [](double x) {
    x = std::clamp(x, 0.0, 1.0);
    return x * x * (3 - 2 * x);
  };
  Plane texture(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      texture.at(x, y) = std::abs(l.at(x, y) - f.at(x, y)) + std::abs(f.at(x, y) - md.at(x, y));
  Plane soft = window_mean(texture);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) soft.at(x, y) = static_cast<float>(smooth(soft.at(x, y) / 0.012));
  const Plane mask = window_mean(soft);
  const double pivot = detail_only ? 0.7 : 0.55, ceiling = std::max(0.72, 1.0 - 0.3 * eff);
  const double gamma = 1.0 + 1.4 * eff;
  Image out = in.clone();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double lum = l.at(x, y), b = base.at(x, y), t = (b - pivot) / (1.0 - pivot);
      const double hl = smooth(t);
      double nb = b;
      if (!detail_only && b > pivot) nb = pivot + (ceiling - pivot) * std::pow(t, gamma);
      const double gated = hl * mask.at(x, y) * (1.0 - smooth((b - 0.9) / 0.06));
      nb += (lum - f.at(x, y)) * (1 + eff * (0.1 + 1.55 * gated)) +
            (f.at(x, y) - md.at(x, y)) * (1 + eff * (0.06 + 1.25 * gated)) + (md.at(x, y) - b);
      const double ratio =
          lum > 0.0001 ? std::clamp(std::clamp(nb, 0.0, 1.3) / std::max(lum, 1e-6), 0.5, 1.15) : 1;
      const double c = 1.0 + eff * 0.22 * hl, lo = ratio * lum;
      for (int k = 0; k < 3; ++k)
        out.at(x, y, k) =
            static_cast<float>(std::clamp(lo + (in.at(x, y, k) * ratio - lo) * c, 0.0, 1.0));
    }
  return out;
}

// Textured highlights (a bright sky with clouds, white shirts on a darker crowd) in colour.
Image crowd_under_sky(int w, int h) {
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      double base = v < 0.4 ? 0.82 + 0.12 * std::sin(9 * u + 4 * v) * std::cos(13 * v)
                            : 0.35 + 0.2 * std::sin(23 * u) * std::sin(17 * v);
      if (v > 0.5 && std::fmod(u * 12, 1.0) < 0.25 && v < 0.8) base = 0.93;  // shirts
      const double grain = 0.03 * std::sin(x * 1.7 + y * 0.9) * std::cos(y * 2.3 - x * 0.4);
      const double g = std::clamp(base + grain, 0.0, 1.0);
      img.at(x, y, 0) = static_cast<float>(std::clamp(g * 0.96, 0.0, 1.0));
      img.at(x, y, 1) = static_cast<float>(g);
      img.at(x, y, 2) = static_cast<float>(std::clamp(g * 1.05, 0.0, 1.0));
    }
  return img;
}

TEST(GuidedFilter, RadiiAndStepsForTheUsualSizes) {
  struct Case {
    int w, h, step, fine, medium, large, rolloff, texture;
  } cases[] = {{3000, 2000, 4, 3, 10, 30, 25, 16},
               {1400, 933, 2, 2, 9, 27, 23, 7},
               {900, 600, 1, 3, 12, 36, 30, 4}};
  for (const auto& c : cases) {
    const LocalToneRadii r = local_tonemap_radii(c.w, c.h);
    EXPECT_EQ(r.texture, c.texture) << c.w;
    const auto plan = [&](int radius) { return guided_plan(c.w, c.h, radius); };
    EXPECT_EQ(plan(r.fine).step, c.step) << c.w;
    EXPECT_EQ(plan(r.fine).radius, c.fine) << c.w;
    EXPECT_EQ(plan(r.medium).radius, c.medium) << c.w;
    EXPECT_EQ(plan(r.large).radius, c.large) << c.w;
    EXPECT_EQ(plan(highlight_rolloff_radius(c.w, c.h)).radius, c.rolloff) << c.w;
  }
  // Tiny planes: never below 2, whatever fits.
  EXPECT_EQ(guided_plan(1, 1, 30).radius, 2);
  EXPECT_EQ(guided_plan(3, 20000, 30).radius, 2);
}

TEST(LocalTonemap, DoseFollowsTheNearWhiteShare) {
  struct Case {
    int bright;  // of 10,000 pixels
    double eff;
  } cases[] = {{200, 0.429}, {40, 0.0}, {45, 0.285}, {600, 0.8}, {2000, 0.8}, {0, 0.0}};
  for (const auto& c : cases) {
    Metrics m;
    const Image in = with_bright_pixels(c.bright);
    const Image out = local_tonemap_highlights(in.clone(), 0.8, m, true);
    EXPECT_DOUBLE_EQ(m.number("local_tonemap"), c.eff) << c.bright;
    if (c.eff == 0.0) {
      EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size() * 4), 0);
    }
  }
  Metrics off;
  const Image in = with_bright_pixels(600);
  const Image out = local_tonemap_highlights(in.clone(), 0.0, off, true);
  EXPECT_DOUBLE_EQ(off.number("local_tonemap"), 0.0);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size() * 4), 0);
}

TEST(LocalTonemap, BaseCompressionOutsideDetailOnlyMode) {
  // 2 % of near-white pixels: eff 0.429, ceiling 0.871, gamma 1.6.
  const Image in = regions(0.6f, 0.8f, 200, 200);
  Metrics m;
  const Image out = local_tonemap_highlights(in.clone(), 0.8, m, false);
  EXPECT_DOUBLE_EQ(m.number("local_tonemap"), 0.429);
  EXPECT_NEAR(out.at(LEFT_X, LEFT_Y, 1), 0.560, 0.0005);
  EXPECT_NEAR(out.at(RIGHT_X, RIGHT_Y, 1), 0.676, 0.0005);
  EXPECT_NEAR(out.at(BLOCK_X, BLOCK_Y, 1), 0.871, 0.0005);
  // Detail-only mode leaves flat areas alone.
  Metrics d;
  const Image flat = local_tonemap_highlights(in.clone(), 0.8, d, true);
  EXPECT_NEAR(flat.at(RIGHT_X, RIGHT_Y, 1), 0.8, 1e-5);
  EXPECT_NEAR(flat.at(BLOCK_X, BLOCK_Y, 1), 1.0, 1e-5);
}

TEST(LocalTonemap, TexturedHighlightsGainDetailWithoutHalos) {
  // Dark flat left half; right half a bright texture around 0.85 with a white block.
  const Image in = grey(800, 600, [](int x, int y) {
    if (x < 400) return 0.3f;
    if (x > 700 && y < 100) return 1.0f;
    return 0.85f + 0.04f * std::sin(x * 0.9f) * std::cos(y * 1.3f);
  });
  Metrics m;
  const Image out = local_tonemap_highlights(in.clone(), 0.8, m, true);
  ASSERT_GT(m.number("local_tonemap"), 0.3);
  EXPECT_GT(region_std(out, 450, 200, 650, 500), 1.2 * region_std(in, 450, 200, 650, 500));
  for (const int x : {0, 200, 396, 398, 399})  // the dark side up to the edge
    EXPECT_NEAR(out.at(x, 300, 0), 0.3, 0.005) << x;
}

TEST(LocalTonemap, MatchesThePlainFullResolutionFormulas) {
  // Below 900 px the working plane is the photo itself: only float rounding differs. Larger, the
  // slow parts come from the working plane, and edges of the bases blur over a few pixels: a few
  // levels at most, on a small share of pixels.
  struct Case {
    int w, h;
    double max_diff, mean_diff, share_over_2_levels;
  } cases[] = {{480, 320, 2e-4, 2e-5, 0.0}, {1350, 900, 16.0 / 255, 0.3 / 255, 0.01}};
  for (const auto& c : cases)
    for (const bool detail_only : {true, false}) {
      const Image in = crowd_under_sky(c.w, c.h);
      Metrics m;
      const Image out = local_tonemap_highlights(in.clone(), 0.8, m, detail_only);
      ASSERT_GT(m.number("local_tonemap"), 0.3) << c.w;
      const Image ref = local_tone_reference(in, m.number("local_tonemap"), detail_only);
      double max_diff = 0, sum = 0;
      std::size_t over = 0;
      for (std::size_t i = 0; i < out.size(); ++i) {
        const double d = std::abs(out.data()[i] - ref.data()[i]);
        max_diff = std::max(max_diff, d);
        sum += d;
        over += d > 2.0 / 255 ? 1 : 0;
      }
      EXPECT_LE(max_diff, c.max_diff) << c.w << " detail " << detail_only;
      EXPECT_LE(sum / out.size(), c.mean_diff) << c.w << " detail " << detail_only;
      EXPECT_LE(static_cast<double>(over) / out.size(), c.share_over_2_levels)
          << c.w << " detail " << detail_only;
    }
}

// A finishing step that changes every pixel, so a row it missed or took twice shows.
void halve_red(float* px, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) px[3 * i] *= 0.5f;
}

TEST(LocalTonemap, FinishingStepTakesEveryRowOnceAndRowsSplitAnyWay) {
  // Acting (detail-only and not) or not acting at all, on a width that leaves a tail after whole
  // vectors and on a size with a working plane: the same, to the bit, as the correction followed
  // by a pass of the step over the photo, whatever the number of pixel threads.
  for (const auto& [w, h] : {std::pair{483, 321}, std::pair{1351, 901}})
    for (const double amount : {0.0, 0.8})
      for (const bool detail_only : {true, false}) {
        const Image in = crowd_under_sky(w, h);
        Metrics m;
        Image expected = local_tonemap_highlights(in.clone(), amount, m, detail_only);
        ASSERT_EQ(m.number("local_tonemap") > 0.3, amount > 0.0) << w;
        halve_red(expected.data(), expected.pixel_count());
        for (const int threads : {1, 3}) {
          set_pixel_threads(threads);
          const Image out = local_tonemap_highlights(in.clone(), amount, m, detail_only, halve_red);
          set_pixel_threads(1);
          EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0)
              << w << " amount " << amount << " detail " << detail_only << " threads " << threads;
        }
      }
}

TEST(HighlightRolloff, DoseAndBaseMapping) {
  struct Case {
    double amount;
    int block_w, block_h;
    double eff, at_08, at_09, at_10;
  } cases[] = {
      {0.5, 142, 141, 0.223, 0.723, 0.761, 0.810},  // 1 % near-white
      {1.0, 400, 300, 1.0, 0.691, 0.626, 0.45},     // 6 %
  };
  for (const auto& c : cases) {
    Metrics m;
    const Image out = highlight_rolloff(regions(0.8f, 0.8999f, c.block_w, c.block_h), c.amount, m);
    EXPECT_DOUBLE_EQ(m.number("highlight_rolloff"), c.eff);
    EXPECT_NEAR(out.at(LEFT_X, LEFT_Y, 1), c.at_08, 0.001) << c.amount;
    EXPECT_NEAR(out.at(RIGHT_X, RIGHT_Y, 1), c.at_09, 0.001) << c.amount;
    EXPECT_NEAR(out.at(BLOCK_X, BLOCK_Y, 1), c.at_10, 0.001) << c.amount;
  }
  // No near-white pixel at all: still 0.35 of the amount, applied to bases above 0.7.
  Metrics m;
  const Image out = highlight_rolloff(grey(300, 200, [](int, int) { return 0.8f; }), 0.5, m);
  EXPECT_DOUBLE_EQ(m.number("highlight_rolloff"), 0.175);
  EXPECT_LT(out.at(150, 100, 1), 0.79f);
}

TEST(HighlightRolloff, SmallBrightObjectsKeepTheirBrightness) {
  // A white bib (10 x 8 px, small against the filter's 61 px window) on a mid-grey runner, in a
  // frame with a big blown sky.
  const Image in = grey(900, 600, [](int x, int y) {
    if (y < 200) return 0.98f;
    if (x >= 400 && x < 410 && y >= 400 && y < 408) return 0.97f;
    return 0.45f;
  });
  Metrics m;
  const Image out = highlight_rolloff(in.clone(), 0.8, m);
  EXPECT_LT(out.at(450, 100, 1), 0.85f);  // the sky comes down
  EXPECT_GT(out.at(405, 404, 1), 0.9f);   // the bib stays bright
}

TEST(LocalCorrections, BlackStaysBlackAndNothingLeavesTheUnitRange) {
  Image in = grey(400, 300, [](int x, int y) { return (x / 20 + y / 20) % 3 == 0 ? 1.0f : 0.5f; });
  for (int c = 0; c < 3; ++c) in.at(10, 290, c) = 0.0f;
  Metrics m;
  for (const Image& out : {local_tonemap_highlights(in.clone(), 1.0, m, false),
                           local_tonemap_highlights(in.clone(), 1.0, m, true),
                           highlight_rolloff(in.clone(), 1.0, m)}) {
    EXPECT_EQ(out.at(10, 290, 0), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_GE(out.data()[i], 0.0f);
      ASSERT_LE(out.data()[i], 1.0f);
    }
  }
}

}  // namespace
}  // namespace trevane::develop
