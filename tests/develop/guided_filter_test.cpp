/*
 * Checks edge-preserving smoothing and its window sums on synthetic planes. A brute-force double
 * loop first proves box_filter_sum, which then serves as the reference for the other two tests, so
 * a fault there can fail all three. Fixed seeds make the random input repeat from run to run.
 */
#include "develop/guided_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace trevane::develop {
namespace {

TEST(BoxFilterSum, MatchesDirectSummationWithClippedWindows) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // Radius 0 must return the pixel itself; in 9 x 9 with radius 50 every window is clipped to the
  // whole plane.
  struct Case {
    int w, h, r;
  } cases[] = {{7, 5, 1}, {7, 5, 0}, {40, 33, 5}, {1, 1, 2}, {3, 20, 4}, {20, 3, 2}, {9, 9, 50}};
  for (const auto& c : cases) {
    Plane p(c.w, c.h);
    for (std::size_t i = 0; i < p.size(); ++i) p.data()[i] = u(rng);
    const Plane s = box_filter_sum(p, c.r);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        double expected = 0;
        for (int j = std::max(0, y - c.r); j <= std::min(c.h - 1, y + c.r); ++j)
          for (int i = std::max(0, x - c.r); i <= std::min(c.w - 1, x + c.r); ++i)
            expected += p.at(i, j);
        ASSERT_NEAR(s.at(x, y), expected, 1e-4) << c.w << "x" << c.h << " r" << c.r;
      }
  }
}

TEST(GuidedFilter, KeepsEdgesAndSmoothsFaintTexture) {
  for (const int size : {300, 1000}) {  // full resolution, and subsampled by 2
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    Plane lum(size, size);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) lum.at(x, y) = (x < size / 2 ? 0.2f : 0.8f) + noise(rng);
    const int radius = size / 20;
    const Plane base = guided_base(lum, radius, 0.01);
    // Beside the step, a plain window mean of the same radius bleeds a third of the step across
    // it; the guided base bleeds under a fifth of that.
    const int mid = size / 2;
    const Plane box = box_filter_sum(lum, radius);
    // The full-area divisor holds because this window lies inside the plane. At size 300 it spans
    // columns 132 to 162, 13 of 31 on the bright side: 0.6 x 13 / 31 = 0.25.
    const double box_leak = box.at(mid - 3, mid) / ((2 * radius + 1) * (2 * radius + 1)) - 0.2;
    EXPECT_GT(box_leak, 0.2) << size;
    EXPECT_LT(std::abs(base.at(mid - 3, mid) - 0.2), 0.2 * box_leak) << size;
    EXPECT_LT(std::abs(base.at(mid + 2, mid) - 0.8), 0.2 * box_leak) << size;
    // The noise (variance 1e-4, far under eps) is smoothed away.
    double dev = 0;
    // Column size / 4 is more than two radii from the step, so only noise is measured. Unsmoothed,
    // it would average about 0.008.
    for (int y = 10; y < size - 10; ++y) dev += std::abs(base.at(size / 4, y) - 0.2);
    EXPECT_LT(dev / (size - 20), 0.004) << size;
  }
}

TEST(StreamingWindowMean, EqualsTheWholePlaneWindowMeans) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (const auto [w, h, r] : {std::array{37, 29, 3}, {5, 50, 7}, {1, 1, 2}, {10, 3, 16}}) {
    Plane p(w, h);
    for (std::size_t i = 0; i < p.size(); ++i) p.data()[i] = u(rng);
    const Plane sums = box_filter_sum(p, r);
    int next = 0;
    StreamingWindowMean mean(w, h, r, [&](int y, const float* m) {
      // Rows must arrive once each, from the top down.
      ASSERT_EQ(y, next++);
      // Clipped windows divide by the pixels they really cover: a corner with radius 3 by 4 x 4,
      // not 7 x 7.
      const int rows = std::min(h - 1, y + r) - std::max(0, y - r) + 1;
      for (int x = 0; x < w; ++x) {
        const int cols = std::min(w - 1, x + r) - std::max(0, x - r) + 1;
        ASSERT_NEAR(m[x], sums.at(x, y) / (rows * cols), 1e-5) << w << "x" << h << " r" << r;
      }
    });
    for (int y = 0; y < h; ++y) mean.push(p.row(y));
    mean.finish();
    // Counted after finish, so rows delivered only then are included.
    EXPECT_EQ(next, h);
  }
}

}  // namespace
}  // namespace trevane::develop
