// Lateral chromatic aberration: a least-squares fit, without intercept, of each of red and blue's
// difference from green against r * dG/dr on contrasted edges, sampled on a grid of about 800
// points along the longer side; then red and blue are resampled radially to match green.
// Fringe reduction: purple/green pixels on strong luminance edges are pulled towards grey.
#include "develop/lens.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "develop/colour.hpp"
#include "develop/fast_math.hpp"
#include "develop/numbers.hpp"
#include "develop/parallel.hpp"

namespace trevane::develop {

namespace {
constexpr double EDGE_GRADIENT = 0.02;
constexpr double CENTRAL_EXCLUSION = 0.12;
constexpr std::size_t MIN_SAMPLES = 400;
constexpr double MIN_DENOMINATOR = 1e-6;
constexpr double ESTIMATE_BOUND = 0.006;
constexpr double DEAD_ZONE = 0.00015;
}  // namespace

namespace {

// One grid sample's X = r * radial gradient, and whether it counts as a contrasted edge away
// from the centre. X is the gradient projected on (dx, dy), without dividing by r and
// multiplying back: the same test and value to within rounding, and no divisions.
inline void edge_sample(double gx, double gy, double dx, double dy, double r_min, double& x,
                        std::uint8_t& edge) {
  const double r = std::sqrt(dx * dx + dy * dy) + 1e-6;
  x = gx * dx + gy * dy;
  edge = (std::abs(x) > EDGE_GRADIENT * r) & (r > r_min);
}

// Every sample of one grid row of green values (with the rows above and below when
// `inner_row`; the first and last columns have no horizontal gradient).
TREVANE_SIMD_CLONES void edge_row(const float* __restrict up, const float* __restrict mid,
                                  const float* __restrict down, bool inner_row, double dy,
                                  double cx, double r_min, double* __restrict xs,
                                  std::uint8_t* __restrict edge, int ws) {
  auto gy = [&](int j) -> double { return inner_row ? (down[j] - up[j]) / 2.0f : 0.0; };
  edge_sample(0.0, gy(0), -cx, dy, r_min, xs[0], edge[0]);
  if (inner_row) {
    for (int j = 1; j < ws - 1; ++j)
      edge_sample((mid[j + 1] - mid[j - 1]) / 2.0f, (down[j] - up[j]) / 2.0f, j - cx, dy, r_min,
                  xs[j], edge[j]);
  } else {
    for (int j = 1; j < ws - 1; ++j)
      edge_sample((mid[j + 1] - mid[j - 1]) / 2.0f, 0.0, j - cx, dy, r_min, xs[j], edge[j]);
  }
  if (ws > 1) edge_sample(0.0, gy(ws - 1), ws - 1 - cx, dy, r_min, xs[ws - 1], edge[ws - 1]);
}

}  // namespace

std::optional<CaEstimate> estimate_ca(const Image& img) {
  const int H = img.height(), W = img.width();
  // nearbyint rounds half to even in the default rounding mode, the rule for the grid step.
  const int step = std::max(1, static_cast<int>(std::nearbyint(std::max(H, W) / 800.0)));
  const int hs = (H + step - 1) / step, ws = (W + step - 1) / step;
  auto px = [&](int gi, int gj) { return &img.at(gj * step, gi * step); };
  const double cx = (ws - 1) / 2.0, cy = (hs - 1) / 2.0;
  const double r_min = CENTRAL_EXCLUSION * std::max(hs, ws);

  // A grid row at a time: the per-sample tests and gradients in loops the compiler vectorises
  // (square roots four at a time), then the sums in sample order, so the estimate is unchanged.
  const std::size_t n = static_cast<std::size_t>(ws);
  std::vector<float> green_up(n), green(n), green_down(n);
  std::vector<double> xs(n);
  std::vector<std::uint8_t> edge(n);
  auto green_of = [&](int gi, std::vector<float>& out) {
    for (int j = 0; j < ws; ++j) out[j] = px(gi, j)[1];
  };
  green_of(0, green);
  double denom = 0, num_r = 0, num_b = 0;
  std::size_t samples = 0;
  for (int i = 0; i < hs; ++i) {
    const bool inner_row = i > 0 && i < hs - 1;
    if (inner_row) green_of(i + 1, green_down);
    const double dy = i - cy;
    edge_row(green_up.data(), green.data(), green_down.data(), inner_row, dy, cx, r_min, xs.data(),
             edge.data(), ws);
    for (int j = 0; j < ws; ++j) {
      if (!edge[j]) continue;
      const double X = xs[j];
      const float* p = px(i, j);
      denom += X * X;
      num_r += X * (static_cast<double>(p[0]) - p[1]);
      num_b += X * (static_cast<double>(p[2]) - p[1]);
      ++samples;
    }
    std::swap(green_up, green);
    std::swap(green, green_down);
    if (!inner_row && i + 1 < hs) green_of(i + 1, green);
  }
  if (samples < MIN_SAMPLES || denom < MIN_DENOMINATOR) return std::nullopt;
  return CaEstimate{std::clamp(num_r / denom, -ESTIMATE_BOUND, ESTIMATE_BOUND),
                    std::clamp(num_b / denom, -ESTIMATE_BOUND, ESTIMATE_BOUND)};
}

namespace {

// One output row of the rescale: bilinear samples between two input rows at precomputed columns.
TREVANE_SIMD_CLONES void interpolate_row(const float* __restrict r0, const float* __restrict r1,
                                         float fy, const int* __restrict xa,
                                         const int* __restrict xb, const float* __restrict fx,
                                         float* __restrict o, int w) {
  for (int i = 0; i < w; ++i) {
    const float top = r0[xa[i]] + (r0[xb[i]] - r0[xa[i]]) * fx[i];
    const float bottom = r1[xa[i]] + (r1[xb[i]] - r1[xa[i]]) * fx[i];
    o[i] = top + (bottom - top) * fy;
  }
}

}  // namespace

namespace {

// Into `out` (W x H), from the values `step` apart from `first` on: a plane's (1, 0) or one
// channel of an RGB image's (3, c).
void rescale_into(const float* data, int W, int H, int step, int first, double m, double cx,
                  double cy, Plane& out) {
  // A sample position outside the plane takes the nearest edge value: a border left at 0 shows
  // as a coloured line along the photo's edges. Every row samples the same columns.
  std::vector<int> xa(static_cast<std::size_t>(W)), xb(xa.size());
  std::vector<float> fx(xa.size());
  for (int i = 0; i < W; ++i) {
    const double u = std::clamp(m * (i + 0.5) + cx * (1 - m), 0.0, W - 0.5);
    const double xf = u - 0.5;
    const int x0 = static_cast<int>(std::floor(xf));
    fx[i] = static_cast<float>(xf - x0);
    xa[i] = std::clamp(x0, 0, W - 1) * step + first;
    xb[i] = std::clamp(x0 + 1, 0, W - 1) * step + first;
  }
  const std::size_t row = static_cast<std::size_t>(W) * step;
  parallel_rows(H, W, [&](int from, int to) {
    for (int j = from; j < to; ++j) {
      const double v = std::clamp(m * (j + 0.5) + cy * (1 - m), 0.0, H - 0.5);
      const double yf = v - 0.5;
      const int y0 = static_cast<int>(std::floor(yf));
      interpolate_row(data + std::clamp(y0, 0, H - 1) * row,
                      data + std::clamp(y0 + 1, 0, H - 1) * row, static_cast<float>(yf - y0),
                      xa.data(), xb.data(), fx.data(), out.row(j), W);
    }
  });
}

}  // namespace

Plane radial_rescale(const Plane& plane, double m, double cx, double cy) {
  Plane out(plane.width(), plane.height(), uninitialised);
  rescale_into(plane.data(), plane.width(), plane.height(), 1, 0, m, cx, cy, out);
  return out;
}

Image auto_ca_correct(Image img, Metrics* metrics) {
  const auto est = estimate_ca(img);
  if (!est) return img;
  if (metrics) {
    metrics->set("ca_r", round_to(est->k_r, 5));
    metrics->set("ca_b", round_to(est->k_b, 5));
  }
  if (std::abs(est->k_r) < DEAD_ZONE && std::abs(est->k_b) < DEAD_ZONE) return img;
  const double cx = (img.width() - 1) / 2.0, cy = (img.height() - 1) / 2.0;
  const double k[3] = {est->k_r, 0.0, est->k_b};
  // Read from the photo in place: the plane of the channel alone would be one more pass. Blue
  // reuses red's plane, which saves the kernel clearing a fresh one.
  Plane moved;
  for (int c : {0, 2}) {
    if (std::abs(k[c]) < DEAD_ZONE) continue;
    if (moved.empty()) moved = Plane(img.width(), img.height(), uninitialised);
    rescale_into(img.data(), img.width(), img.height(), 3, c, 1.0 / (1.0 + k[c]), cx, cy, moved);
    insert_channel(img, moved, c);
  }
  return img;
}

namespace {

// One vector of pixels of a row below the first, from x on: the same arithmetic as the scalar
// pull, lane by lane.
TREVANE_VECTOR_INLINE void pull_block(float* px, const float* l, const float* lup, int count,
                                      float a) {
  using fast::v8f;
  v8f r, g, b, lv, left, up;
  // A whole block splits by whole-register shuffles, a last short one through two halves.
  if (count == 8) {
    fast::deinterleave3(px, r, g, b);
  } else {
    fast::load_rgb(px, count, r, g, b);
  }
  std::memcpy(&lv, l, sizeof lv);
  std::memcpy(&left, l - 1, sizeof left);
  std::memcpy(&up, lup, sizeof up);
  const v8f gx = fast::vabs(lv - left), gy = fast::vabs(lv - up);
  const v8f edge = fast::std_clamp((gx + gy - 0.06f) / 0.12f, 0.0f, 1.0f);
  const v8f fringe_raw = fast::std_max(fast::std_min(r, b) - g, g - fast::std_max(r, b));
  const v8f fringe = fast::std_clamp(4.0f * fringe_raw, 0.0f, 1.0f);
  const v8f keep = 1.0f - a * edge * fringe;
  r = lv + (r - lv) * keep, g = lv + (g - lv) * keep, b = lv + (b - lv) * keep;
  if (count == 8) {
    fast::interleave3(px, r, g, b);
  } else {
    fast::store_rgb(px, count, r, g, b);
  }
}

TREVANE_SIMD_CLONES void pull_row(float* row, const float* l, const float* lup, int from, int to,
                                  float a) {
  int x = from;
  for (; x + 8 <= to; x += 8) pull_block(row + 3 * x, l + x, lup + x, 8, a);
  // The last block reads only the lanes it keeps: `l` and `lup` are read up to its end.
  if (x < to) {
    float lt[9] = {}, ut[8] = {};
    for (int i = -1; i < to - x; ++i) lt[i + 1] = l[x + i];
    for (int i = 0; i < to - x; ++i) ut[i] = lup[x + i];
    pull_block(row + 3 * x, lt + 1, ut, to - x, a);
  }
}

}  // namespace

namespace {

// Rows are defringed in blocks of this many, each from the luma of the row above it and its own:
// the first pass keeps the luma of every block's last row for the block below, taken before
// that row is defringed.
constexpr int BLOCK_ROWS = 16;

// `lup` is the luma of the row above, null for the first row.
void defringe_row(float* row, const float* l, const float* lup, int W, float a) {
  auto pull = [a](float* p, float l, float gx, float gy) {
    const float edge = std::clamp((gx + gy - 0.06f) / 0.12f, 0.0f, 1.0f);
    const float fringe_raw = std::max(std::min(p[0], p[2]) - p[1], p[1] - std::max(p[0], p[2]));
    const float fringe = std::clamp(4.0f * fringe_raw, 0.0f, 1.0f);
    const float keep = 1.0f - a * edge * fringe;
    for (int c = 0; c < 3; ++c) p[c] = l + (p[c] - l) * keep;
  };
  // The first row and column have no neighbour above or to the left: no gradient that way.
  if (!lup) {
    for (int x = 0; x < W; ++x)
      pull(row + 3 * x, l[x], x > 0 ? std::abs(l[x] - l[x - 1]) : 0.0f, 0.0f);
    return;
  }
  if (W > 0) pull(row, l[0], 0.0f, std::abs(l[0] - lup[0]));
  pull_row(row, l, lup, 1, W, a);
}

}  // namespace

Image defringe_between(Image img, double amount, const RowStep& before, const RowStep& after) {
  const int W = img.width(), H = img.height();
  const auto take = [&](const RowStep& step, int y) {
    if (step) step(img.row(y), W);
  };
  if (amount <= 0.001) {
    if (before || after)
      parallel_rows(H, W, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) take(before, y), take(after, y);
      });
    return img;
  }
  const int blocks = (H + BLOCK_ROWS - 1) / BLOCK_ROWS;
  // The luma of the row above each block but the first.
  Plane above(W, std::max(blocks - 1, 0), uninitialised);
  parallel_rows(H, W, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      take(before, y);
      if (y % BLOCK_ROWS == BLOCK_ROWS - 1 && y + 1 < H)
        luma_row(img.row(y), W, above.row(y / BLOCK_ROWS));
    }
  });
  const float a = static_cast<float>(amount);
  const std::size_t grain =
      std::max<std::size_t>(1, PIXEL_GRAIN / (std::size_t{BLOCK_ROWS} * std::max(W, 1)));
  parallel_ranges(
      static_cast<std::size_t>(blocks), grain, [&](std::size_t first, std::size_t last) {
        std::vector<float> lumas(2 * static_cast<std::size_t>(W));
        float *l = lumas.data(), *spare = l + W;
        for (std::size_t k = first; k < last; ++k) {
          const int y0 = static_cast<int>(k) * BLOCK_ROWS, y1 = std::min(H, y0 + BLOCK_ROWS);
          const float* lup = k > 0 ? above.row(static_cast<int>(k) - 1) : nullptr;
          for (int y = y0; y < y1; ++y) {
            luma_row(img.row(y), W, l);
            defringe_row(img.row(y), l, lup, W, a);
            take(after, y);
            lup = l;
            std::swap(l, spare);
          }
        }
      });
  return img;
}

Image defringe(Image img, double amount) {
  return defringe_between(std::move(img), amount, {}, {});
}

}  // namespace trevane::develop
