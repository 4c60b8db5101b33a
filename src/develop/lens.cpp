// Lateral chromatic aberration: a least-squares fit, without intercept, of each of red and blue's
// difference from green against r * dG/dr on contrasted edges, sampled on a grid of about 800
// points along the longer side; then red and blue are resampled radially to match green.
// Fringe reduction: purple/green pixels on strong luminance edges are pulled towards grey.
#include "develop/lens.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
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

// Columns `begin` to `end` whose two input columns are, for each column i, i + shift and the one
// after it: within such a run the inputs are read as whole vectors.
struct Run {
  int begin, end, shift;
};

// One output row of the rescale: bilinear samples between two input rows, at precomputed columns,
// run by run (see Run), eight at a time within a run and one at a time outside them; the same
// arithmetic either way.
TREVANE_SIMD_CLONES void interpolate_row(const float* __restrict r0, const float* __restrict r1,
                                         float fy, const int* __restrict xa,
                                         const int* __restrict xb, const float* __restrict fx,
                                         const Run* runs, std::size_t run_count,
                                         float* __restrict o, int w) {
  auto one = [&](int i) {
    const float top = r0[xa[i]] + (r0[xb[i]] - r0[xa[i]]) * fx[i];
    const float bottom = r1[xa[i]] + (r1[xb[i]] - r1[xa[i]]) * fx[i];
    o[i] = top + (bottom - top) * fy;
  };
  using fast::v8f;
  auto load = [](const float* p) {
    v8f v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  int i = 0;
  for (std::size_t k = 0; k < run_count; ++k) {
    const Run run = runs[k];
    for (; i < run.begin; ++i) one(i);
    for (; i + 8 <= run.end; i += 8) {
      const v8f f = load(fx + i), a0 = load(r0 + i + run.shift), a1 = load(r1 + i + run.shift);
      const v8f top = a0 + (load(r0 + i + run.shift + 1) - a0) * f;
      const v8f bottom = a1 + (load(r1 + i + run.shift + 1) - a1) * f;
      const v8f v = top + (bottom - top) * fy;
      std::memcpy(o + i, &v, sizeof v);
    }
    for (; i < run.end; ++i) one(i);
  }
  for (; i < w; ++i) one(i);
}

// Where a rescale samples: the same columns for every row, and each output row's two input rows
// with the weight between them. A sample position outside the plane takes the nearest edge value:
// a border left at 0 shows as a coloured line along the photo's edges.
struct Samples {
  std::vector<int> xa, xb, y0, y1;
  std::vector<float> fx, fy;
  std::vector<Run> runs;

  Samples(int W, int H, double m, double cx, double cy)
      : xa(static_cast<std::size_t>(W)),
        xb(xa.size()),
        y0(static_cast<std::size_t>(H)),
        y1(y0.size()),
        fx(xa.size()),
        fy(y0.size()) {
    // Output i of n samples between input i0 and i1 = i0 + 1 (each clamped to the edge) with
    // weight f on i1, for the centre c.
    auto place = [m](int i, double c, int n, int& i0, int& i1, float& f) {
      const double at = std::clamp(m * (i + 0.5) + c * (1 - m), 0.0, n - 0.5) - 0.5;
      const int first = static_cast<int>(std::floor(at));
      f = static_cast<float>(at - first);
      i0 = std::clamp(first, 0, n - 1);
      i1 = std::clamp(first + 1, 0, n - 1);
    };
    for (int i = 0; i < W; ++i) place(i, cx, W, xa[i], xb[i], fx[i]);
    // Maximal runs of columns read as (i + shift, i + shift + 1); the others (where the edge
    // clamps a column) lie between them and are taken one by one.
    for (int i = 0; i < W;) {
      const int shift = xa[i] - i;
      if (xb[i] != xa[i] + 1) {
        ++i;
        continue;
      }
      int end = i + 1;
      while (end < W && xa[end] == end + shift && xb[end] == xa[end] + 1) ++end;
      runs.push_back({i, end, shift});
      i = end;
    }
    for (int j = 0; j < H; ++j) place(j, cy, H, y0[j], y1[j], fy[j]);
  }

  // How far from its output row any input row lies.
  int reach() const {
    int r = 0;
    for (std::size_t j = 0; j < y0.size(); ++j) {
      const int row = static_cast<int>(j);
      r = std::max({r, std::abs(y0[j] - row), std::abs(y1[j] - row)});
    }
    return r;
  }

  // Output row j from its two input rows, each one channel's values side by side.
  void row(const float* r0, const float* r1, int j, float* out) const {
    interpolate_row(r0, r1, fy[j], xa.data(), xb.data(), fx.data(), runs.data(), runs.size(), out,
                    static_cast<int>(xa.size()));
  }
};

// A row of interleaved pixels as three rows of one channel each, and back.
TREVANE_SIMD_CLONES void split_row(const float* __restrict px, float* __restrict r,
                                   float* __restrict g, float* __restrict b, int w) {
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    fast::v8f vr, vg, vb;
    fast::deinterleave3(px + 3 * x, vr, vg, vb);
    std::memcpy(r + x, &vr, sizeof vr);
    std::memcpy(g + x, &vg, sizeof vg);
    std::memcpy(b + x, &vb, sizeof vb);
  }
  for (; x < w; ++x) r[x] = px[3 * x], g[x] = px[3 * x + 1], b[x] = px[3 * x + 2];
}

TREVANE_SIMD_CLONES void join_row(const float* __restrict r, const float* __restrict g,
                                  const float* __restrict b, float* __restrict px, int w) {
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    fast::v8f vr, vg, vb;
    std::memcpy(&vr, r + x, sizeof vr);
    std::memcpy(&vg, g + x, sizeof vg);
    std::memcpy(&vb, b + x, sizeof vb);
    fast::interleave3(px + 3 * x, vr, vg, vb);
  }
  for (; x < w; ++x) px[3 * x] = r[x], px[3 * x + 1] = g[x], px[3 * x + 2] = b[x];
}

// Red and blue (the channels given, with their samples) rescaled in the photo itself, in one pass
// over it. Blocks of rows run side by side, each in order, through a window of its input rows as
// they were before the pass, one channel at a time: the rows within reach of each block's ends
// are copied before any block starts, since their neighbours change them, and a row enters the
// window before the block reaches it.
void rescale_in_place(Image& img, const std::array<const Samples*, 3>& moved, int reach) {
  const int W = img.width(), H = img.height();
  const std::size_t row_len = 3 * static_cast<std::size_t>(W);
  const int block = std::max(256, 8 * reach);
  const int blocks = (H + block - 1) / block;
  const int span = 2 * reach + 1;  // rows kept around each boundary between two blocks
  // Only the rows within the photo are copied, and only those are read.
  const auto edges = std::make_unique_for_overwrite<float[]>(
      static_cast<std::size_t>(std::max(blocks - 1, 0)) * span * row_len);
  for (int k = 1; k < blocks; ++k)
    for (int i = 0; i < span; ++i) {
      const int s = k * block - reach + i;
      if (s >= 0 && s < H)
        std::memcpy(edges.get() + (static_cast<std::size_t>(k - 1) * span + i) * row_len,
                    img.row(s), row_len * sizeof(float));
    }
  const std::size_t grain =
      std::max<std::size_t>(1, PIXEL_GRAIN / (static_cast<std::size_t>(block) * W));
  parallel_ranges(
      static_cast<std::size_t>(blocks), grain, [&](std::size_t first, std::size_t last) {
        const int slots = 2 * reach + 2;
        std::vector<float> window(static_cast<std::size_t>(slots) * row_len), out(row_len);
        auto channel = [&](int s, int c) {
          return window.data() + (static_cast<std::size_t>(s % slots) * 3 + c) * W;
        };
        for (std::size_t kb = first; kb < last; ++kb) {
          const int k = static_cast<int>(kb), a = k * block, b = std::min(H, a + block);
          // Input row s as it was before this pass: rows of the block not yet reached are.
          auto enter = [&](int s) {
            if (s < 0 || s >= H) return;
            const float* px =
                s < a ? edges.get() +
                            (static_cast<std::size_t>(k - 1) * span + (s - a + reach)) * row_len
                : s >= b
                    ? edges.get() + (static_cast<std::size_t>(k) * span + (s - b + reach)) * row_len
                    : img.row(s);
            split_row(px, channel(s, 0), channel(s, 1), channel(s, 2), W);
          };
          for (int s = a - reach; s <= a + reach; ++s) enter(s);
          for (int j = a; j < b; ++j) {
            enter(j + reach + 1);
            float* o[3];
            for (int c = 0; c < 3; ++c) {
              o[c] = channel(j, c);
              if (!moved[c]) continue;
              o[c] = out.data() + static_cast<std::size_t>(c) * W;
              moved[c]->row(channel(moved[c]->y0[j], c), channel(moved[c]->y1[j], c), j, o[c]);
            }
            join_row(o[0], o[1], o[2], img.row(j), W);
          }
        }
      });
}

}  // namespace

Plane radial_rescale(const Plane& plane, double m, double cx, double cy) {
  const int W = plane.width(), H = plane.height();
  const Samples at(W, H, m, cx, cy);
  Plane out(W, H, uninitialised);
  parallel_rows(H, W, [&](int from, int to) {
    for (int j = from; j < to; ++j) at.row(plane.row(at.y0[j]), plane.row(at.y1[j]), j, out.row(j));
  });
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
  const int W = img.width(), H = img.height();
  const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
  std::optional<Samples> samples[3];
  std::array<const Samples*, 3> moved{};
  int reach = 0;
  for (const auto& [c, k] : {std::pair{0, est->k_r}, {2, est->k_b}}) {
    if (std::abs(k) < DEAD_ZONE) continue;
    moved[c] = &samples[c].emplace(W, H, 1.0 / (1.0 + k), cx, cy);
    reach = std::max(reach, moved[c]->reach());
  }
  rescale_in_place(img, moved, reach);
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

// Threads take whole blocks of this many rows, each row defringed from its own luma and that of
// the row above, both as `before` leaves them.
constexpr int BLOCK_ROWS = 64;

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
  const auto take = [W](const RowStep& step, float* row) {
    if (step) step(row, W);
  };
  if (amount <= 0.001) {
    if (before || after)
      parallel_rows(H, W, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) take(before, img.row(y)), take(after, img.row(y));
      });
    return img;
  }
  const int blocks = (H + BLOCK_ROWS - 1) / BLOCK_ROWS;
  // The row above each block but the first, as it is before the pass. A thread whose range
  // starts at a block puts its copy through `before` for its luma, since the thread above may
  // be changing the row itself by then; within a range the luma is carried from row to row.
  Image above(W, std::max(blocks - 1, 0), uninitialised);
  for (int k = 1; k < blocks; ++k)
    std::memcpy(above.row(k - 1), img.row(k * BLOCK_ROWS - 1), std::size_t(W) * 3 * sizeof(float));
  const float a = static_cast<float>(amount);
  const std::size_t grain =
      std::max<std::size_t>(1, PIXEL_GRAIN / (std::size_t{BLOCK_ROWS} * std::max(W, 1)));
  // Rows first * BLOCK_ROWS up to last * BLOCK_ROWS, in order.
  const auto range = [&](std::size_t first, std::size_t last) {
    std::vector<float> lumas(2 * static_cast<std::size_t>(W));
    float *l = lumas.data(), *spare = l + W;
    const float* lup = nullptr;
    if (first > 0) {
      float* row = above.row(static_cast<int>(first) - 1);
      take(before, row);
      luma_row(row, W, spare);
      lup = spare;
    }
    const int end = std::min(H, static_cast<int>(last) * BLOCK_ROWS);
    for (int y = static_cast<int>(first) * BLOCK_ROWS; y < end; ++y) {
      float* row = img.row(y);
      take(before, row);
      luma_row(row, W, l);
      defringe_row(row, l, lup, W, a);
      take(after, row);
      lup = l;
      std::swap(l, spare);
    }
  };
  parallel_ranges(static_cast<std::size_t>(blocks), grain, range);
  return img;
}

Image defringe(Image img, double amount) {
  return defringe_between(std::move(img), amount, {}, {});
}

}  // namespace trevane::develop
