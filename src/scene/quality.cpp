// Subject sharpness. The Laplacian is taken on whole 8-bit values and its variance accumulated in
// 64-bit integers, then scaled once: the score is exact whatever the region's size. The mask step
// is advisory; any trouble with the mask falls back to the unmasked region rather than failing the
// photo.
#include "scene/quality.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "develop/colour.hpp"
#include "develop/fast_math.hpp"
#include "develop/resample.hpp"

namespace trevane::scene {

namespace {

using develop::Plane8;

constexpr int MIN_SIDE = 8;              // below this the reduced region is too small to judge
constexpr std::size_t MIN_MASKED = 200;  // fewer masked Laplacian values are not a sample
constexpr int EROSIONS = 2;

struct Region {
  int x0, y0, x1, y1;  // pixel bounds, end exclusive
};

Region cut(const std::array<double, 4>& b, int w, int h) {
  return {static_cast<int>(b[0] * w), static_cast<int>(b[1] * h), static_cast<int>(b[2] * w),
          static_cast<int>(b[3] * h)};
}

TREVANE_SIMD_CLONES void truncate8(const float* __restrict l, std::uint8_t* __restrict d, int n) {
  for (int x = 0; x < n; ++x)
    d[x] = static_cast<std::uint8_t>(std::clamp(l[x], 0.0f, 1.0f) * 255.0f);
}

// Luma of the region, clipped to [0, 1] and truncated (not rounded) to 8 bits.
Plane8 region_luma8(const develop::Image& img, const Region& r) {
  const int w = std::max(0, r.x1 - r.x0), h = std::max(0, r.y1 - r.y0);
  Plane8 out(w, h, develop::uninitialised);
  std::vector<float> luma(static_cast<std::size_t>(w));
  for (int y = 0; y < h; ++y) {
    develop::luma_row(&img.at(r.x0, r.y0 + y), w, luma.data());
    truncate8(luma.data(), out.row(y), w);
  }
  return out;
}

// Sums of the interior Laplacian (in 8-bit units), optionally restricted by a selection mask of
// the same size as the plane.
struct Moments {
  std::int64_t n = 0, sum = 0, sum2 = 0;
  void add(std::int64_t v) {
    ++n;
    sum += v;
    sum2 += v * v;
  }
  // Population variance of the values scaled back to [0, 1] units, times 10000.
  double score() const {
    if (n == 0) return 0.0;
    const double num = static_cast<double>(n * sum2 - sum * sum);
    return num / (static_cast<double>(n) * static_cast<double>(n)) / (255.0 * 255.0) * 10000.0;
  }
};

Moments laplacian_moments(const Plane8& a, const std::vector<std::uint8_t>* keep) {
  Moments m;
  const int w = a.width(), h = a.height();
  for (int y = 1; y < h - 1; ++y) {
    const std::uint8_t *up = a.row(y - 1), *mid = a.row(y), *down = a.row(y + 1);
    const std::uint8_t* k = keep ? keep->data() + static_cast<std::size_t>(y) * w : nullptr;
    for (int x = 1; x < w - 1; ++x) {
      if (k && !k[x]) continue;
      m.add(static_cast<int>(up[x]) + down[x] + mid[x - 1] + mid[x + 1] - 4 * mid[x]);
    }
  }
  return m;
}

// Binary silhouette at the size of the reduced region (nearest neighbour), eroded so the outline,
// where the background bleeds into the runner, does not count. Absent when the cut is empty.
std::optional<std::vector<std::uint8_t>> silhouette(const develop::Plane& mask,
                                                    const std::array<double, 4>& bounds, int w,
                                                    int h) {
  const Region r = cut(bounds, mask.width(), mask.height());
  const int x0 = std::clamp(r.x0, 0, mask.width()), x1 = std::clamp(r.x1, 0, mask.width());
  const int y0 = std::clamp(r.y0, 0, mask.height()), y1 = std::clamp(r.y1, 0, mask.height());
  const int sw = x1 - x0, sh = y1 - y0;
  if (sw <= 0 || sh <= 0 || w <= 0 || h <= 0) return std::nullopt;

  std::vector<int> src_x(w);
  for (int i = 0; i < w; ++i)
    src_x[i] = x0 + std::min(sw - 1, static_cast<int>(std::floor((i + 0.5) * sw / w)));
  std::vector<std::uint8_t> set(static_cast<std::size_t>(w) * h);
  for (int j = 0; j < h; ++j) {
    const int sy = y0 + std::min(sh - 1, static_cast<int>(std::floor((j + 0.5) * sh / h)));
    for (int i = 0; i < w; ++i)
      set[static_cast<std::size_t>(j) * w + i] = mask.at(src_x[i], sy) > 0.5f ? 1 : 0;
  }

  // Four-neighbour erosion; neighbours outside the array impose nothing.
  std::vector<std::uint8_t> next(set.size());
  for (int pass = 0; pass < EROSIONS; ++pass) {
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        const std::size_t k = static_cast<std::size_t>(j) * w + i;
        std::uint8_t v = set[k];
        if (i > 0) v &= set[k - 1];
        if (i + 1 < w) v &= set[k + 1];
        if (j > 0) v &= set[k - w];
        if (j + 1 < h) v &= set[k + w];
        next[k] = v;
      }
    }
    std::swap(set, next);
  }
  return set;
}

}  // namespace

std::array<double, 4> region_bounds(const std::vector<Box>& boxes) {
  const std::array<double, 4> whole{0.0, 0.0, 1.0, 1.0};
  if (boxes.empty()) return whole;
  double tallest = 0.0;
  for (const Box& b : boxes) tallest = std::max(tallest, b.h);
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (const Box& b : boxes) {
    if (b.h < 0.5 * tallest) continue;  // background figures do not widen the region
    x0 = std::min(x0, b.x);
    y0 = std::min(y0, b.y);
    x1 = std::max(x1, b.x + b.w);
    y1 = std::max(y1, b.y + b.h);
  }
  x0 = std::max(0.0, x0);
  y0 = std::max(0.0, y0);
  x1 = std::min(1.0, x1);
  y1 = std::min(1.0, y1);
  if (x1 - x0 > 0.01 && y1 - y0 > 0.01) return {x0, y0, x1, y1};
  return whole;
}

double sharpness_score(const develop::Image& img, const std::vector<Box>& boxes,
                       const develop::Plane* mask) {
  const auto bounds = region_bounds(boxes);
  const Region r = cut(bounds, img.width(), img.height());
  const Plane8 a =
      develop::fit_within(region_luma8(img, r), ANALYSIS_SIDE, develop::Filter::triangle);
  if (std::min(a.width(), a.height()) < MIN_SIDE) return TOO_SMALL_SCORE;

  if (mask && !mask->empty()) {
    if (const auto keep = silhouette(*mask, bounds, a.width(), a.height())) {
      const Moments m = laplacian_moments(a, &*keep);
      if (static_cast<std::size_t>(m.n) >= MIN_MASKED) return m.score();
    }
  }
  return laplacian_moments(a, nullptr).score();
}

std::vector<double> per_person_sharpness(const develop::Image& img, const std::vector<Box>& boxes,
                                         const develop::Plane* mask) {
  std::vector<double> scores;
  scores.reserve(boxes.size());
  for (const Box& b : boxes) scores.push_back(sharpness_score(img, {b}, mask));
  return scores;
}

}  // namespace trevane::scene
