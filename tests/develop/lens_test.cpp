#include "develop/lens.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "develop/colour.hpp"
#include "develop/parallel.hpp"

namespace trevane::develop {
namespace {

float pattern(double x, double y) {
  return static_cast<float>(0.5 + 0.3 * std::sin(x * 2 * M_PI / 40) * std::sin(y * 2 * M_PI / 36));
}

// Green carries the pattern; red and blue are green magnified about the centre by (1 + k):
// C(r) = G((1 + k) r), the aberration the estimate measures.
Image aberrated(int w, int h, double k_r, double k_b) {
  Image img(w, h);
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      img.at(x, y, 1) = pattern(x, y);
      img.at(x, y, 0) = pattern(cx + (1 + k_r) * (x - cx), cy + (1 + k_r) * (y - cy));
      img.at(x, y, 2) = pattern(cx + (1 + k_b) * (x - cx), cy + (1 + k_b) * (y - cy));
    }
  return img;
}

double channel_error(const Image& img, int c) {
  double sum = 0;
  int n = 0;
  // Away from the borders, where the corrected channel repeats its edge values.
  for (int y = 40; y < img.height() - 40; ++y)
    for (int x = 40; x < img.width() - 40; ++x, ++n)
      sum += std::abs(img.at(x, y, c) - img.at(x, y, 1));
  return sum / n;
}

TEST(ChromaticAberration, EstimatesAndUndoesARadialMagnification) {
  const Image img = aberrated(800, 600, 0.003, -0.002);
  const auto est = estimate_ca(img);
  ASSERT_TRUE(est);
  EXPECT_NEAR(est->k_r, 0.003, 0.0003);
  EXPECT_NEAR(est->k_b, -0.002, 0.0003);

  Metrics m;
  const double before_r = channel_error(img, 0), before_b = channel_error(img, 2);
  const Image out = auto_ca_correct(img.clone(), &m);
  EXPECT_EQ(m.number("ca_r"), std::round(est->k_r * 1e5) / 1e5);
  EXPECT_LT(channel_error(out, 0), before_r * 0.15);
  EXPECT_LT(channel_error(out, 2), before_b * 0.15);
  EXPECT_EQ(extract_channel(out, 1).data()[1234], img.at(1234 % 800, 1234 / 800, 1));
}

TEST(ChromaticAberration, EstimateIsClippedAndSmallOnesAreOnlyReported) {
  const Image big = aberrated(800, 600, 0.02, 0.0);
  Metrics m;
  auto_ca_correct(big.clone(), &m);
  EXPECT_EQ(m.number("ca_r"), 0.006);

  const Image tiny = aberrated(800, 600, 0.0001, 0.0);
  Metrics t;
  const Image out = auto_ca_correct(tiny.clone(), &t);
  EXPECT_TRUE(t.contains("ca_r"));
  EXPECT_LT(std::abs(t.number("ca_r")), 0.00015);
  EXPECT_EQ(out.at(10, 10, 0), tiny.at(10, 10, 0));  // reported, not acted on
}

TEST(ChromaticAberration, NothingToMeasureWritesNothing) {
  Metrics m;
  const Image flat(640, 480, 0.5f);
  EXPECT_FALSE(estimate_ca(flat));
  auto_ca_correct(flat.clone(), &m);
  EXPECT_TRUE(m.empty());
  // Edges only near the centre: inside the central exclusion.
  Image central(800, 600, 0.5f);
  for (int y = 280; y < 320; ++y)
    for (int x = 380; x < 420; ++x)
      for (int c = 0; c < 3; ++c) central.at(x, y, c) = ((x / 4 + y / 4) % 2) ? 0.9f : 0.1f;
  EXPECT_FALSE(estimate_ca(central));
}

// The correction moves red and blue in the photo itself, blocks of rows side by side: each channel
// must come out as the rescale of its own plane, to the bit, whatever the thread count, for a
// shift of several rows (across blocks of rows, the last one ragged) and for red alone.
TEST(ChromaticAberration, CorrectionIsTheRescaleOfEachPlane) {
  for (const auto& [k_r, k_b] : {std::pair{0.006, -0.004}, {0.0005, 0.0}}) {
    const Image img = aberrated(300, 1100, k_r, k_b);
    const auto est = estimate_ca(img);
    ASSERT_TRUE(est);
    const double cx = (img.width() - 1) / 2.0, cy = (img.height() - 1) / 2.0;
    for (int threads : {1, 3}) {
      set_pixel_threads(threads);
      const Image out = auto_ca_correct(img.clone(), nullptr);
      set_pixel_threads(1);
      for (const auto& [c, k] : {std::pair{0, est->k_r}, {1, 0.0}, {2, est->k_b}}) {
        const Plane want = std::abs(k) < 0.00015
                               ? extract_channel(img, c)
                               : radial_rescale(extract_channel(img, c), 1.0 / (1.0 + k), cx, cy);
        const Plane got = extract_channel(out, c);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
            << "k " << k_r << "/" << k_b << " channel " << c << " on " << threads << " threads";
      }
    }
  }
}

TEST(RadialRescale, IdentityAndBorders) {
  Plane p(10, 8);
  for (std::size_t i = 0; i < p.size(); ++i) p.data()[i] = static_cast<float>(i);
  const Plane same = radial_rescale(p, 1.0, 4.5, 3.5);
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_EQ(same.data()[i], p.data()[i]);
  // m > 1 samples outside the plane near the borders: those pixels take the nearest edge value.
  const Plane shrunk = radial_rescale(p, 1.2, 4.5, 3.5);
  EXPECT_EQ(shrunk.at(0, 0), p.at(0, 0));
  EXPECT_EQ(shrunk.at(9, 7), p.at(9, 7));
  for (int y = 0; y < 8; ++y) EXPECT_GE(shrunk.at(9, y), p.at(9, 0)) << y;
}

// Every output pixel is the bilinear sample of the formula, whether the row takes it in a vector
// of eight, alone between runs of vectors, or at a clamped edge: magnifications that shift the
// columns by up to 20 pixels across the row, either way, and one far from 1.
TEST(RadialRescale, EveryPixelIsTheBilinearSample) {
  std::srand(5);
  Plane p(203, 41);
  for (std::size_t i = 0; i < p.size(); ++i)
    p.data()[i] = static_cast<float>(std::rand() % 1000) / 999.0f;
  const int W = p.width(), H = p.height();
  const double cx = 101.0, cy = 20.0;
  for (double m : {0.994, 1.0, 1.004, 1.2, 0.8}) {
    const Plane out = radial_rescale(p, m, cx, cy);
    auto place = [m](int i, double c, int n, int& at, float& frac) {
      const double f = std::clamp(m * (i + 0.5) + c * (1 - m), 0.0, n - 0.5) - 0.5;
      at = static_cast<int>(std::floor(f));
      frac = static_cast<float>(f - at);
    };
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        int x0, y0;
        float fx, fy;
        place(x, cx, W, x0, fx);
        place(y, cy, H, y0, fy);
        auto v = [&](int xx, int yy) {
          return p.at(std::clamp(xx, 0, W - 1), std::clamp(yy, 0, H - 1));
        };
        const float top = v(x0, y0) + (v(x0 + 1, y0) - v(x0, y0)) * fx;
        const float bottom = v(x0, y0 + 1) + (v(x0 + 1, y0 + 1) - v(x0, y0 + 1)) * fx;
        ASSERT_EQ(out.at(x, y), top + (bottom - top) * fy) << "m " << m << " at " << x << "," << y;
      }
  }
}

TEST(ChromaticAberration, CorrectedEdgesMatchTheirNeighbours) {
  // A strong shrink of red and blue on a smooth picture: the outer rows and columns must carry
  // on the picture, not a coloured line.
  const Image img = aberrated(800, 600, -0.006, -0.006);
  const Image out = auto_ca_correct(img.clone(), nullptr);
  const int W = out.width(), H = out.height();
  // Steepest step between neighbours within 12 px of each edge, per channel; green is never
  // moved, so it gives the picture's own steepness there.
  auto steepest = [&](int c) {
    float worst = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < 12; ++x) {
        worst = std::max(worst, std::abs(out.at(x, y, c) - out.at(x + 1, y, c)));
        worst = std::max(worst, std::abs(out.at(W - 1 - x, y, c) - out.at(W - 2 - x, y, c)));
      }
    for (int x = 0; x < W; ++x)
      for (int y = 0; y < 12; ++y) {
        worst = std::max(worst, std::abs(out.at(x, y, c) - out.at(x, y + 1, c)));
        worst = std::max(worst, std::abs(out.at(x, H - 1 - y, c) - out.at(x, H - 2 - y, c)));
      }
    return worst * 255;
  };
  EXPECT_LT(steepest(0), steepest(1) + 3);
  EXPECT_LT(steepest(2), steepest(1) + 3);
}

TEST(Defringe, OnlyPurpleAndGreenOnStrongEdges) {
  // Row: black, purple (on a sharp edge), purple (flat), grey edge.
  Image img(4, 1);
  const float purple[3] = {0.6f, 0.3f, 0.7f};
  for (int c = 0; c < 3; ++c) {
    img.at(0, 0, c) = 0.0f;
    img.at(1, 0, c) = purple[c];
    img.at(2, 0, c) = purple[c];
    img.at(3, 0, c) = 0.9f;
  }
  const Image out = defringe(img.clone(), 0.5);
  const float l = luma_of(0.6f, 0.3f, 0.7f);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(out.at(1, 0, c), l + (purple[c] - l) * 0.5f, 1e-6);  // half its chroma
    EXPECT_EQ(out.at(2, 0, c), purple[c]);                           // no edge
    EXPECT_EQ(out.at(3, 0, c), 0.9f);                                // grey has no fringe
  }
  EXPECT_EQ(defringe(img.clone(), 0.001).at(1, 0, 0), 0.6f);
}

TEST(Defringe, EveryPixelFollowsTheFormula) {
  // Rows below the first go through a vector loop with a partial last block, and are taken in
  // blocks of rows, the tall photo in several ranges of them on three threads; every pixel must
  // get exactly what the formula gives it, whatever the width and wherever it sits in its blocks.
  std::srand(11);
  auto random = [] { return static_cast<float>(std::rand() % 1001) / 1000.0f; };
  for (const auto& [w, h] : {std::pair{1, 4},
                             {2, 4},
                             {8, 4},
                             {9, 35},
                             {10, 4},
                             {16, 17},
                             {17, 4},
                             {31, 33},
                             {100, 2000}}) {
    Image img(w, h);
    for (std::size_t i = 0; i < img.size(); ++i) img.data()[i] = random();
    const float a = 0.8f;
    set_pixel_threads(3);
    const Image out = defringe(img.clone(), a);
    set_pixel_threads(1);
    auto l = [&](int x, int y) {
      return luma_of(img.at(x, y, 0), img.at(x, y, 1), img.at(x, y, 2));
    };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float gx = x > 0 ? std::abs(l(x, y) - l(x - 1, y)) : 0.0f;
        const float gy = y > 0 ? std::abs(l(x, y) - l(x, y - 1)) : 0.0f;
        const float r = img.at(x, y, 0), g = img.at(x, y, 1), b = img.at(x, y, 2);
        const float edge = std::clamp((gx + gy - 0.06f) / 0.12f, 0.0f, 1.0f);
        const float fringe =
            std::clamp(4.0f * std::max(std::min(r, b) - g, g - std::max(r, b)), 0.0f, 1.0f);
        const float keep = 1.0f - a * edge * fringe;
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(out.at(x, y, c), l(x, y) + (img.at(x, y, c) - l(x, y)) * keep)
              << w << " x " << h << " at " << x << "," << y << " channel " << c;
      }
  }
}

}  // namespace
}  // namespace trevane::develop
