// Subject sharpness as the width of the runner's edges, in pixels of the photo as loaded.
//
// The measure compares the gradient energy of the region at its own scale with that of the same
// region smoothed by a known Gaussian (three box passes of width 5, sigma^2 = 6). For an edge of
// Gaussian width s (pixels), central differences see sigma^2 = s^2 + 1/3 and the smoothed copy
// s^2 + 6 + 1/3; gradient energy falls as 1/sigma, so the ratio r of the two energies gives
//     s^2 = 6 / (r^2 - 1) - 1/3,
// whatever the contrast of the edges and whatever the content, as long as it has edges. Blur
// widens every edge, so s is what a blur changes and texture or lighting does not. It is taken
// separately for four gradient orientations and the widest is kept: a motion blur widens the
// edges across its path and leaves the others sharp. Sensor noise adds energy at the finest scale
// only; its level (from the median of a noise-only high-pass, robust to edges) is taken out of
// the fine energy first, so a noisy blurred runner does not pass for a sharp one.
//
// Calibration. score = (UNIT_WIDTH / s)^3 with UNIT_WIDTH = 2 px: an apparent edge width of 2 px
// scores 1, the default threshold 1.2 holds back s > 1.88 px, "blurred" (below 1.5) is s > 1.75 px
// and "sharp" (above 5) is s < 1.17 px. Measured on the 39 race and people fixtures as loaded:
// the sharp photos score 9 to 296 (s <= 0.9 px; one night photo of a fire breather 1.9), copies
// blurred with a 2 px Gaussian 0.8 to 4.8, 3 px 0.06 to 1.10, 4 px and 8 px below 0.45, a
// horizontal motion of 10 / 15 / 25 px below 1.2 in 36 / 38 / 35 of 39, the runner alone blurred
// by 3 px in 31 of 39 (the others lack a silhouette, so the sharp background in the boxes counts);
// the RAW fixtures at half size score 2.5 (a ColorChecker in dim light) to 296 and their 3 px
// copies below 0.8. Motion blur keeps more fine detail than a Gaussian of the same reach (the
// line kernel's side lobes), hence its edges look narrower than its length suggests. Above the
// sharp band the score only says "sharp": 296 is the floor of the width (a third of a pixel).
//
// The region is measured at the photo's resolution, so the blur a buyer would see at full size is
// not averaged away; only a region taller or wider than MEASURE_SIDE is box-reduced by a whole
// factor, which also bounds the cost on very large photos. The mask step is advisory; any trouble
// with the mask falls back to the unmasked region rather than failing the photo.
#include "scene/quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "develop/colour.hpp"
#include "develop/fast_math.hpp"
#include "develop/resample.hpp"
#include "scene/quality_silhouette.hpp"

namespace trevane::scene {

namespace {

// Apparent edge width (pixels) that scores 1; the score falls with the cube of the width. See the
// calibration above.
constexpr double UNIT_WIDTH = 2.0;
// Squared widths below this (a third of a pixel: aliasing, synthetic steps) all score alike.
constexpr double MIN_WIDTH2 = 0.09;
// 8-bit rounding alone leaves this much noise (1 / sqrt(12) level), and JPEG blocks more; in dark
// or flat regions the noise estimate's median reads 0 although the fine scale still holds that.
constexpr double MIN_NOISE = 0.5;
constexpr int MIN_SIDE = 16;             // below this the measured region is too small to judge
constexpr std::size_t MIN_MASKED = 200;  // fewer masked gradient samples are not a sample
// Smoothing reference: three box passes of width 5, sigma^2 = 3 x (5^2 - 1) / 12.
constexpr int BOX = 5;
constexpr double REF_SIGMA2 = 6.0;
// Interior margin: the smoothing reaches 3 x 2 pixels, plus the central difference.
constexpr int BORDER = 7;

using quality_detail::cut;
using quality_detail::Region;
using quality_detail::Silhouette;
using quality_detail::silhouette;

TREVANE_SIMD_CLONES void to_levels(const float* __restrict luma, float* __restrict d, int n) {
  for (int x = 0; x < n; ++x) d[x] = std::clamp(luma[x], 0.0f, 1.0f) * 255.0f;
}

// `n` pixels of a row from (x, y) in the float working form: the photo's own values, or the
// 8-bit pixels converted as to_float converts them, so both forms of a photo measure alike.
const float* rgb_floats(const develop::Image& img, int x, int y, int /*n*/,
                        std::vector<float>& /*scratch*/) {
  return &img.at(x, y);
}
const float* rgb_floats(const develop::Image8& img, int x, int y, int n,
                        std::vector<float>& scratch) {
  scratch.resize(static_cast<std::size_t>(n) * 3);
  develop::float_values(img.row(y) + static_cast<std::size_t>(x) * 3, scratch.data(),
                        scratch.size());
  return scratch.data();
}

// Luma (0..255) of the region, box-reduced by a whole factor, one measured row at a time.
template <class Pixels>
class RegionLuma {
 public:
  RegionLuma(const Pixels& img, const Region& r, int factor)
      : img_(img), r_(r), factor_(factor), w_(std::max(0, (r.x1 - r.x0) / factor)),
        h_(std::max(0, (r.y1 - r.y0) / factor)), luma_(static_cast<std::size_t>(w_) * factor) {}
  int width() const { return w_; }
  int height() const { return h_; }

  void row(int y, float* d) {
    if (factor_ == 1) {
      develop::luma_row(rgb_floats(img_, r_.x0, r_.y0 + y, w_, scratch_), w_, luma_.data());
      to_levels(luma_.data(), d, w_);
      return;
    }
    const int n = w_ * factor_;
    const float scale = 1.0f / static_cast<float>(factor_ * factor_);
    std::fill(d, d + w_, 0.0f);
    for (int k = 0; k < factor_; ++k) {
      develop::luma_row(rgb_floats(img_, r_.x0, r_.y0 + y * factor_ + k, n, scratch_), n,
                        luma_.data());
      to_levels(luma_.data(), luma_.data(), n);
      for (int x = 0; x < w_; ++x)
        for (int j = 0; j < factor_; ++j)
          d[x] += luma_[static_cast<std::size_t>(x) * factor_ + j] * scale;
    }
  }

 private:
  const Pixels& img_;
  Region r_;
  int factor_, w_, h_;
  std::vector<float> luma_, scratch_;
};

template <class Pixels>
develop::Plane region_luma(const Pixels& img, const Region& r) {
  RegionLuma<Pixels> rows(img, r, 1);
  develop::Plane out(rows.width(), rows.height(), develop::uninitialised);
  for (int y = 0; y < out.height(); ++y) rows.row(y, out.row(y));
  return out;
}

// One box pass of width BOX along each row, edges extended: the interior as plain sums of five
// neighbours, which vectorise, and the two pixels at each end apart.
TREVANE_SIMD_CLONES void box_row(const float* __restrict s, float* __restrict d, int w) {
  constexpr float inv = 1.0f / BOX;
  for (int x = 2; x < w - 2; ++x) d[x] = (s[x - 2] + s[x - 1] + s[x] + s[x + 1] + s[x + 2]) * inv;
}

void box_row_with_ends(const float* s, float* d, int w) {
  static_assert(BOX == 5, "box_row sums five neighbours");
  constexpr int r = BOX / 2;
  box_row(s, d, w);
  for (int x : {0, 1, w - 2, w - 1}) {
    if (x < 0 || x >= w) continue;
    float sum = 0;
    for (int t = -r; t <= r; ++t) sum += s[std::clamp(x + t, 0, w - 1)];
    d[x] = sum / BOX;
  }
}

// The same down each column, a whole row at a time so the loop runs along contiguous memory.
TREVANE_SIMD_CLONES void add_row(float* __restrict d, const float* __restrict s, int w) {
  for (int x = 0; x < w; ++x) d[x] += s[x];
}
TREVANE_SIMD_CLONES void scale_row(float* d, float k, int w) {
  for (int x = 0; x < w; ++x) d[x] *= k;
}

TREVANE_SIMD_CLONES void slide_row(float* __restrict sum, const float* __restrict enter,
                                   const float* __restrict leave, int w) {
  for (int x = 0; x < w; ++x) sum[x] += enter[x] - leave[x];
}

// The last `depth` rows of a plane produced top to bottom, row y in slot y % depth.
class RowRing {
 public:
  RowRing(int w, int depth)
      : w_(w), depth_(depth), rows_(static_cast<std::size_t>(w) * depth) {}
  float* slot(int y) { return rows_.data() + static_cast<std::size_t>(y % depth_) * w_; }
  int made = 0;  // rows [0, made) have been produced; the last `depth` of them are held

 private:
  int w_, depth_;
  std::vector<float> rows_;
};

// The region's luma and its smoothed copy (three box passes each way), produced as the rows are
// asked for, top to bottom, without either plane ever held whole: each stage keeps only the rows
// its window still reads. Down the columns the box is a running sum carried from row to row (two
// operations a pixel), so the rows come out to the bit as the whole-plane passes gave them. A
// row may be asked for once the rows before it are, and stays readable until the rows asked for
// next pass it by the depth of its ring.
class SmoothedRows {
 public:
  // Rows read by the box down the columns to give one row: BOX / 2 above, and one more each way
  // for the running sum's slide.
  static constexpr int COLUMN_WINDOW = BOX + 1;
  // The luma is read three rows around the one measured, while the smoothed row below it reaches
  // BOX / 2 further down at each of the three passes: the depth the luma ring needs.
  static constexpr int LUMA_DEPTH = 3 + 3 * (BOX / 2);

  SmoothedRows(int w, int h, std::function<void(int, float*)> luma, int depth = 0)
      : w_(w), h_(h), luma_(std::move(luma)),
        l_(w, std::max(depth, LUMA_DEPTH)), s_(w, std::max(depth, 3)),
        b_{RowRing(w, std::max(depth, COLUMN_WINDOW)), RowRing(w, std::max(depth, COLUMN_WINDOW)),
           RowRing(w, std::max(depth, COLUMN_WINDOW))},
        sums_(3, std::vector<float>(static_cast<std::size_t>(w))),
        across_(3, std::vector<float>(static_cast<std::size_t>(w))) {}

  const float* l(int y) {
    while (l_.made <= y) luma_(l_.made, l_.slot(l_.made)), ++l_.made;
    return l_.slot(y);
  }
  const float* s(int y) {
    while (s_.made <= y) column(2, s_.made, s_.slot(s_.made)), ++s_.made;
    return s_.slot(y);
  }

 private:
  // Row y of the box across the rows of pass `pass` (the luma for the first, the previous pass
  // down the columns for the others).
  const float* b(int pass, int y) {
    RowRing& ring = b_[pass];
    while (ring.made <= y) {
      const int k = ring.made;
      float* previous = across_[pass].data();
      const float* in = pass == 0 ? l(k) : (column(pass - 1, k, previous), previous);
      box_row_with_ends(in, ring.slot(k), w_);
      ++ring.made;
    }
    return ring.slot(y);
  }

  // Row y of the box down the columns of pass `pass`, asked for in order.
  void column(int pass, int y, float* d) {
    constexpr int r = BOX / 2;
    std::vector<float>& sum = sums_[pass];
    if (y == 0) {
      std::fill(sum.begin(), sum.end(), 0.0f);
      for (int t = -r; t <= r; ++t) add_row(sum.data(), b(pass, std::clamp(t, 0, h_ - 1)), w_);
    } else {
      const float* enter = b(pass, std::min(h_ - 1, y + r));
      slide_row(sum.data(), enter, b(pass, std::max(0, y - r - 1)), w_);
    }
    std::memcpy(d, sum.data(), sizeof(float) * static_cast<std::size_t>(w_));
    scale_row(d, 1.0f / BOX, w_);
  }

  int w_, h_;
  std::function<void(int, float*)> luma_;
  RowRing l_, s_;
  std::array<RowRing, 3> b_;
  std::vector<std::vector<float>> sums_;
  std::vector<std::vector<float>> across_;
};

// Noise level (standard deviation, luma levels) from the median response of a kernel that cancels
// every plane and ramp, so only noise and the sparse edges answer; the median ignores the edges.
// Sampled on a grid of about 40000 points, whatever the region's size.
class NoiseSamples {
 public:
  NoiseSamples(int w, int h)
      : w_(w), h_(h),
        step_(std::max(1, static_cast<int>(std::sqrt(static_cast<double>(w) * h / 40000.0)))) {}
  bool wants(int y) const { return y >= 1 && y < h_ - 1 && (y - 1) % step_ == 0; }
  void add(const float* a, const float* b, const float* c) {
    for (int x = 1; x < w_ - 1; x += step_)
      responses_.push_back(std::abs(a[x - 1] - 2 * a[x] + a[x + 1] - 2 * b[x - 1] + 4 * b[x] -
                                    2 * b[x + 1] + c[x - 1] - 2 * c[x] + c[x + 1]));
  }
  double sigma() {
    if (responses_.empty()) return 0.0;
    auto mid = responses_.begin() + static_cast<std::ptrdiff_t>(responses_.size() / 2);
    std::nth_element(responses_.begin(), mid, responses_.end());
    // The kernel's weights square to 36; the median of |N(0, 1)| is 0.6745.
    return std::max(MIN_NOISE, *mid / (6.0 * 0.6745));
  }

 private:
  int w_, h_, step_;
  std::vector<float> responses_;
};

// Gradient energies per orientation: each pixel's gradient is given to the one of four directions
// (0, 45, 90, 135 degrees) its smoothed gradient points closest to, and both its fine and smoothed
// gradients are projected on that direction. A motion blur widens the edges across its path and
// leaves the edges along it sharp; kept apart, the blurred orientation shows.
constexpr int ORIENTATIONS = 4;
constexpr int ROW_STEP = 2;

struct Energies {
  std::size_t n = 0;
  std::array<std::size_t, ORIENTATIONS> count{};
  std::array<double, ORIENTATIONS> fine{}, coarse{};
};

// One row's share, branch-free so it vectorises: each pixel adds its squared projections to the
// accumulators of its own orientation only (the others get zero).
struct RowSums {
  float fine[ORIENTATIONS] = {}, coarse[ORIENTATIONS] = {}, count[ORIENTATIONS] = {};
};

// The eight-lane body: the same operations as the scalar tail, lane by lane.
TREVANE_VECTOR_INLINE develop::fast::v8f load8(const float* p) {
  develop::fast::v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

TREVANE_VECTOR_INLINE float lanes_sum(develop::fast::v8f v) {
  float s = 0;
  for (int i = 0; i < 8; ++i) s += v[i];
  return s;
}

TREVANE_SIMD_CLONES void row_energies(const float* __restrict lu, const float* __restrict lm,
                                      const float* __restrict ld, const float* __restrict su,
                                      const float* __restrict sm, const float* __restrict sd,
                                      const std::uint8_t* __restrict keep, int keep_x0, int x0,
                                      int x1, RowSums& out) {
  using develop::fast::v8f;
  using develop::fast::v8i;
  typedef std::uint8_t v8b __attribute__((vector_size(8)));
  const v8f D8 = v8f{} + 0.70710678f, one = v8f{} + 1.0f;
  v8f f[ORIENTATIONS] = {}, c[ORIENTATIONS] = {}, n[ORIENTATIONS] = {};
  int x = x0;
  for (; x + 8 <= x1; x += 8) {
    v8f k = one;
    if (keep) {
      v8b kb;
      std::memcpy(&kb, keep + (x - keep_x0), sizeof kb);
      k = __builtin_convertvector(__builtin_convertvector(kb, v8i), v8f);
    }
    const v8f gx = load8(lm + x + 1) - load8(lm + x - 1), gy = load8(ld + x) - load8(lu + x);
    const v8f hx = load8(sm + x + 1) - load8(sm + x - 1), hy = load8(sd + x) - load8(su + x);
    const v8f p[ORIENTATIONS] = {hx, (hx + hy) * D8, hy, (hx - hy) * D8};
    const v8f q[ORIENTATIONS] = {gx, (gx + gy) * D8, gy, (gx - gy) * D8};
    const v8f a[ORIENTATIONS] = {p[0] * p[0], p[1] * p[1], p[2] * p[2], p[3] * p[3]};
    // The strongest projection wins; ties go to the lower orientation.
    const v8i w0 = (a[0] >= a[1]) & (a[0] >= a[2]) & (a[0] >= a[3]);
    const v8i w1 = (a[1] > a[0]) & (a[1] >= a[2]) & (a[1] >= a[3]);
    const v8i w2 = (a[2] > a[0]) & (a[2] > a[1]) & (a[2] >= a[3]);
    const v8i w3 = ~(w0 | w1 | w2);
    const v8i wins[ORIENTATIONS] = {w0, w1, w2, w3};
    for (int b = 0; b < ORIENTATIONS; ++b) {
      const v8f m = (v8f)(wins[b] & (v8i)k);
      f[b] += m * q[b] * q[b];
      c[b] += m * a[b];
      n[b] += m;
    }
  }
  RowSums r;
  for (int b = 0; b < ORIENTATIONS; ++b) {
    r.fine[b] = lanes_sum(f[b]);
    r.coarse[b] = lanes_sum(c[b]);
    r.count[b] = lanes_sum(n[b]);
  }
  constexpr float D = 0.70710678f;
  for (; x < x1; ++x) {
    const float k = keep ? static_cast<float>(keep[x - keep_x0]) : 1.0f;
    const float gx = lm[x + 1] - lm[x - 1], gy = ld[x] - lu[x];
    const float hx = sm[x + 1] - sm[x - 1], hy = sd[x] - su[x];
    const float p[ORIENTATIONS] = {hx, (hx + hy) * D, hy, (hx - hy) * D};
    const float q[ORIENTATIONS] = {gx, (gx + gy) * D, gy, (gx - gy) * D};
    int b = 0;
    for (int i = 1; i < ORIENTATIONS; ++i)
      if (p[i] * p[i] > p[b] * p[b]) b = i;
    r.fine[b] += k * q[b] * q[b];
    r.coarse[b] += k * p[b] * p[b];
    r.count[b] += k;
  }
  out = r;
}

// Squared edge width from the two energies of one direction; infinite when nothing finer than
// the reference smoothing is left.
double edge_width2(double fine, double coarse) {
  if (coarse <= 0) return INFINITY;
  const double r2 = (fine / coarse) * (fine / coarse);
  if (r2 <= 1.0) return INFINITY;
  return std::max(MIN_WIDTH2, REF_SIGMA2 / (r2 - 1.0) - 1.0 / 3.0);
}

// An orientation holding less than this share of the smoothed energy has too few edges to judge.
constexpr double MIN_ORIENTATION_SHARE = 0.08;

double score_of(const Energies& e, double noise) {
  double total = 0;
  for (double c : e.coarse) total += c;
  if (e.n == 0 || total <= 0) return 0.0;
  double worst = 0;
  for (int b = 0; b < ORIENTATIONS; ++b) {
    if (e.coarse[b] < MIN_ORIENTATION_SHARE * total) continue;
    // A central difference of white noise has variance 2 noise^2, in any direction.
    const double noise_energy = 2.0 * noise * noise * static_cast<double>(e.count[b]);
    worst = std::max(worst, edge_width2(std::max(0.0, e.fine[b] - noise_energy), e.coarse[b]));
  }
  if (!std::isfinite(worst)) return 0.0;
  const double ratio = UNIT_WIDTH * UNIT_WIDTH / worst;
  return ratio * std::sqrt(ratio);
}

// One region read from a measurement: its rectangle [x0, x1) x [y0, y1) in the measured planes
// (kept BORDER pixels inside them), its silhouette when there is one, and its energies so far.
struct Target {
  Target(const Region& region, int w, int h)
      : in(region), x0(std::max(in.x0, BORDER)), x1(std::min(in.x1, w - BORDER)),
        y0(std::max(in.y0, BORDER)), y1(std::min(in.y1, h - BORDER)) {}

  // Every other row: the statistics are sums over hundreds of thousands of pixels, and halving
  // them keeps the measure's cost below the rest of the develop's.
  bool wants(int y) const {
    return x1 > x0 && y >= y0 && y < y1 && (y - y0) % ROW_STEP == 0;
  }
  void add(int y, SmoothedRows& rows) {
    const float *su = rows.s(y - 1), *sm = rows.s(y), *sd = rows.s(y + 1);
    const float *lu = rows.l(y - 1), *lm = rows.l(y), *ld = rows.l(y + 1);
    const std::uint8_t* k = keep ? keep->row(y - in.y0) : nullptr;
    RowSums r;
    row_energies(lu, lm, ld, su, sm, sd, k, in.x0, x0, x1, r);
    // Rows are summed in double: a photo's worth of single-precision sums would lose digits.
    for (int b = 0; b < ORIENTATIONS; ++b) {
      e.fine[b] += r.fine[b];
      e.coarse[b] += r.coarse[b];
      e.count[b] += static_cast<std::size_t>(r.count[b]);
      e.n += static_cast<std::size_t>(r.count[b]);
    }
  }

  Region in;
  int x0, x1, y0, y1;
  std::optional<Silhouette> keep;
  Energies e;
};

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

namespace {

// A region to measure: where it lies in the image, the scale it is measured at and its luma
// there, row by row. Several scores (the subjects', each person's) are read in one pass over it.
struct Measured {
  Region pixels;          // in the image
  double sx = 1, sy = 1;  // measured pixels per image pixel
  int w = 0, h = 0;       // measured size
  std::function<void(int, float*)> luma;
  int depth = 0;  // rows the smoothing holds at least; every row, to hold the planes whole
};

// One pass down the measured rows: every target's energies, and the region's noise level.
double measure_pass(const Measured& m, const std::vector<Target*>& targets) {
  SmoothedRows rows(m.w, m.h, m.luma, m.depth);
  NoiseSamples noise(m.w, m.h);
  int last = 0;  // the last smoothed row a target reads
  for (const Target* t : targets) last = std::max(last, t->y1);
  for (int y = 1; y < m.h - 1; ++y) {
    // The smoothing keeps pace with the rows read, up to the last one a target needs: left
    // behind, it would ask for luma rows its ring no longer holds.
    if (y + 1 <= last) rows.s(y + 1);
    if (noise.wants(y)) noise.add(rows.l(y - 1), rows.l(y), rows.l(y + 1));
    for (Target* t : targets)
      if (t->wants(y)) t->add(y, rows);
  }
  return noise.sigma();
}

// The scores of `bounds` (each inside the measured region) from one measurement. A silhouette
// with too few pixels left gives way to its whole rectangle, measured in a second pass.
template <class Pixels>
std::vector<double> scores_within(const Measured& m, const Pixels& img,
                                  const std::vector<std::array<double, 4>>& bounds,
                                  const develop::Plane* mask) {
  std::vector<double> scores(bounds.size(), TOO_SMALL_SCORE);
  if (std::min(m.w, m.h) < MIN_SIDE) return scores;
  const auto at = [](int v, double k) { return static_cast<int>(std::floor(v * k)); };
  std::vector<Target> targets;
  std::vector<std::size_t> index;
  targets.reserve(bounds.size());
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const Region r = cut(bounds[i], img.width(), img.height());
    const Region in{at(r.x0 - m.pixels.x0, m.sx), at(r.y0 - m.pixels.y0, m.sy),
                    std::min(m.w, at(r.x1 - m.pixels.x0, m.sx)),
                    std::min(m.h, at(r.y1 - m.pixels.y0, m.sy))};
    const int w = in.x1 - in.x0, h = in.y1 - in.y0;
    if (std::min(w, h) < MIN_SIDE) continue;
    Target& t = targets.emplace_back(in, m.w, m.h);
    if (mask && !mask->empty()) t.keep = silhouette(*mask, bounds[i], w, h);
    index.push_back(i);
  }
  if (targets.empty()) return scores;
  std::vector<Target*> all, again;
  for (Target& t : targets) all.push_back(&t);
  const double noise = measure_pass(m, all);
  for (std::size_t j = 0; j < targets.size(); ++j) {
    Target& t = targets[j];
    if (t.keep && t.e.n < MIN_MASKED) {
      t = Target(t.in, m.w, m.h);
      again.push_back(&t);
    } else {
      scores[index[j]] = score_of(t.e, noise);
    }
  }
  if (again.empty()) return scores;
  measure_pass(m, again);
  for (std::size_t j = 0; j < targets.size(); ++j)
    if (std::find(again.begin(), again.end(), &targets[j]) != again.end())
      scores[index[j]] = score_of(targets[j].e, noise);
  return scores;
}

// At the photo's resolution (a very long region box-reduced by a whole factor).
template <class Pixels>
Measured measure(const Pixels& img, const std::array<double, 4>& bounds) {
  Measured m;
  m.pixels = cut(bounds, img.width(), img.height());
  const int longest = std::max(m.pixels.x1 - m.pixels.x0, m.pixels.y1 - m.pixels.y0);
  const int factor = std::max(1, longest / MEASURE_SIDE);
  m.sx = m.sy = 1.0 / factor;
  auto rows = std::make_shared<RegionLuma<Pixels>>(img, m.pixels, factor);
  m.w = rows->width();
  m.h = rows->height();
  m.luma = [rows](int y, float* d) { rows->row(y, d); };
  return m;
}

// At the scale where the whole photo's long side is `side` pixels (never enlarged).
template <class Pixels>
Measured measure_at_photo_side(const Pixels& img, const std::array<double, 4>& bounds,
                               int side) {
  const double scale = static_cast<double>(side) / std::max(img.width(), img.height());
  if (scale >= 1) return measure(img, bounds);
  Measured m;
  m.pixels = cut(bounds, img.width(), img.height());
  const int w = m.pixels.x1 - m.pixels.x0, h = m.pixels.y1 - m.pixels.y0;
  const int mw = std::max(1, static_cast<int>(std::lround(w * scale)));
  const int mh = std::max(1, static_cast<int>(std::lround(h * scale)));
  m.sx = static_cast<double>(mw) / std::max(1, w);
  m.sy = static_cast<double>(mh) / std::max(1, h);
  auto l = std::make_shared<develop::Plane>(
      develop::resize_plane(region_luma(img, m.pixels), mw, mh, develop::Filter::triangle));
  m.w = l->width();
  m.h = l->height();
  m.luma = [l](int y, float* d) {
    std::memcpy(d, l->row(y), sizeof(float) * static_cast<std::size_t>(l->width()));
  };
  return m;
}

// `whole` holds the planes whole instead of a few rows at a time.
Measured held(Measured m, bool whole) {
  if (whole) m.depth = m.h;
  return m;
}

template <class Pixels>
double sharpness_of(const Pixels& img, const std::vector<Box>& boxes, const develop::Plane* mask,
                    bool whole = false) {
  const auto bounds = region_bounds(boxes);
  return scores_within(held(measure(img, bounds), whole), img, {bounds}, mask).front();
}

// The runners are compared with each other at one scale of the photo, PERSON_SIDE on its long
// side, whatever its resolution: the agent (full size) and the settings screen's preview (its own
// smaller size) then prefer the same runners and show the same crop. One measurement covers the
// main subjects, each read from their own part of it (near a box's edges the smoothing sees the
// real neighbours instead of repeated edge pixels); smaller figures, which the crop does not
// weigh, lie outside it and are measured alone.
template <class Pixels>
std::vector<double> person_scores(const Pixels& img, const std::vector<Box>& boxes,
                                  const develop::Plane* mask, bool whole = false) {
  std::vector<double> scores(boxes.size());
  if (boxes.empty()) return scores;
  const auto all = region_bounds(boxes);
  std::vector<std::array<double, 4>> inside;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const auto b = region_bounds({boxes[i]});
    if (b[0] >= all[0] && b[1] >= all[1] && b[2] <= all[2] && b[3] <= all[3]) {
      inside.push_back(b);
      index.push_back(i);
    } else {
      const Measured alone = held(measure_at_photo_side(img, b, PERSON_SIDE), whole);
      scores[i] = scores_within(alone, img, {b}, mask).front();
    }
  }
  if (inside.empty()) return scores;
  const Measured shared_measure = held(measure_at_photo_side(img, all, PERSON_SIDE), whole);
  const auto shared = scores_within(shared_measure, img, inside, mask);
  for (std::size_t j = 0; j < inside.size(); ++j) scores[index[j]] = shared[j];
  return scores;
}

}  // namespace

double sharpness_score(const develop::Image& img, const std::vector<Box>& boxes,
                       const develop::Plane* mask) {
  return sharpness_of(img, boxes, mask);
}
double sharpness_score(const develop::Image8& img, const std::vector<Box>& boxes,
                       const develop::Plane* mask) {
  return sharpness_of(img, boxes, mask);
}

std::vector<double> per_person_sharpness(const develop::Image& img, const std::vector<Box>& boxes,
                                         const develop::Plane* mask) {
  return person_scores(img, boxes, mask);
}
std::vector<double> per_person_sharpness(const develop::Image8& img,
                                         const std::vector<Box>& boxes,
                                         const develop::Plane* mask) {
  return person_scores(img, boxes, mask);
}

namespace detail {

double sharpness_score_whole_planes(const develop::Image& img, const std::vector<Box>& boxes,
                                    const develop::Plane* mask) {
  return sharpness_of(img, boxes, mask, true);
}
std::vector<double> per_person_sharpness_whole_planes(const develop::Image& img,
                                                      const std::vector<Box>& boxes,
                                                      const develop::Plane* mask) {
  return person_scores(img, boxes, mask, true);
}

}  // namespace detail

}  // namespace trevane::scene
