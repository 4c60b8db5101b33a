// Local tone mapping and highlight roll-off. The expensive part is filtering, so nothing here
// makes a full-size intermediate plane: the guided filter's coefficients live on a subsampled
// working plane for large photos and are brought back to full resolution one row at a time (each
// working row widened once and reused for the output rows that need it), and the texture mask's
// two window means stream over rows, each holding only the rows its window spans. Window sums are
// running sums whatever the radius, along four rows at once so their additions overlap.
#include "develop/local_tone.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "develop/colour.hpp"
#include "develop/fast_math.hpp"
#include "develop/numbers.hpp"

namespace trevane::develop {

namespace {

using fast::splat;
using fast::v4f;
using fast::vclamp;
using fast::vmax;
using fast::vmin;

// Plain selects rather than std::clamp's references, so the per-pixel loops stay free of
// branches and vectorise.
inline float clampf(float x, float lo, float hi) {
  x = x > lo ? x : lo;  // a NaN becomes lo
  return x < hi ? x : hi;
}

// t^gamma for t in [0, 1] from a table with linear interpolation (error ~1e-8 for the gammas used
// here, 1 to 3), the exact power above 1. A per-pixel std::pow would cost more than the rest of
// the correction.
class PowerCurve {
 public:
  explicit PowerCurve(float gamma) : gamma_(gamma), table_(SIZE + 2) {
    for (int i = 0; i <= SIZE + 1; ++i)
      table_[i] = static_cast<float>(std::pow(std::min(1.0, i / double(SIZE)), double(gamma)));
  }
  float operator()(float t) const {
    if (t > 1.0f) return std::pow(t, gamma_);
    const float u = std::max(t, 0.0f) * SIZE;
    const int i = static_cast<int>(u);
    return table_[i] + (u - static_cast<float>(i)) * (table_[i + 1] - table_[i]);
  }

 private:
  static constexpr int SIZE = 4096;
  float gamma_;
  std::vector<float> table_;
};

// Window sums of a W x H plane over clipped (2r + 1)^2 windows, accumulated in Acc; `emit(y, s)`
// receives row y's W sums. Column sums run down the plane (one add and one subtract per pixel,
// over contiguous rows); each group of four rows is then summed along x with the four rows
// interleaved, which turns four serial running sums into one 4-lane one.
template <typename Acc, typename In, typename Emit>
void window_sums(const In* in, int W, int H, int r, Emit emit) {
  constexpr int LANES = 4;
  const std::size_t w = static_cast<std::size_t>(W);
  // Column sums of row j live at lane index j + r + 1, zeros around them, so the running sum
  // along x needs no edge tests.
  const std::size_t padded = w + 2 * static_cast<std::size_t>(r) + 2;
  std::vector<Acc> col(w, Acc(0));
  std::vector<Acc> lanes(padded * LANES, Acc(0));
  std::vector<Acc> rows(w * LANES);
  auto add_row = [&](int y, Acc sign) {
    const In* src = in + static_cast<std::size_t>(y) * w;
    for (std::size_t x = 0; x < w; ++x) col[x] += sign * static_cast<Acc>(src[x]);
  };
  for (int y = 0; y <= std::min(H - 1, r); ++y) add_row(y, Acc(1));
  for (int y0 = 0; y0 < H; y0 += LANES) {
    const int n = std::min(LANES, H - y0);
    for (int k = 0; k < LANES; ++k) {
      Acc* lane = lanes.data() + (static_cast<std::size_t>(r) + 1) * LANES + k;
      if (k >= n) {
        for (std::size_t x = 0; x < w; ++x) lane[x * LANES] = Acc(0);
        continue;
      }
      for (std::size_t x = 0; x < w; ++x) lane[x * LANES] = col[x];
      const int y = y0 + k;
      if (y + r + 1 < H) add_row(y + r + 1, Acc(1));
      if (y - r >= 0) add_row(y - r, Acc(-1));
    }
    Acc s[LANES] = {};
    for (int j = 0; j <= 2 * r; ++j)
      for (int k = 0; k < LANES; ++k) s[k] += lanes[static_cast<std::size_t>(j) * LANES + k];
    const Acc* enter = lanes.data() + (2 * static_cast<std::size_t>(r) + 1) * LANES;
    const Acc* leave = lanes.data();
    for (std::size_t x = 0; x < w; ++x) {
      for (int k = 0; k < LANES; ++k) {
        s[k] += enter[x * LANES + k] - leave[x * LANES + k];
        rows[k * w + x] = s[k];
      }
    }
    for (int k = 0; k < n; ++k) emit(y0 + k, rows.data() + k * w);
  }
}

// 1 / (number of window pixels along one axis) for each position.
std::vector<double> inverse_counts(int size, int r) {
  std::vector<double> inv(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i)
    inv[i] = 1.0 / (std::min(size - 1, i + r) - std::max(0, i - r) + 1);
  return inv;
}

// Window means of a double plane, into `out`.
void window_means(const std::vector<double>& in, int W, int H, int r, std::vector<double>& out) {
  const auto inv_x = inverse_counts(W, r), inv_y = inverse_counts(H, r);
  out.resize(in.size());
  window_sums<double>(in.data(), W, H, r, [&](int y, const double* s) {
    double* o = out.data() + static_cast<std::size_t>(y) * W;
    for (int x = 0; x < W; ++x) o[x] = s[x] * inv_x[x] * inv_y[y];
  });
}

// The working plane of the guided filter: every step-th row and column of the luma.
struct WorkingPlane {
  int width = 0, height = 0;
  std::vector<double> I;
};

template <typename LumaAt>
WorkingPlane working_plane(int W, int H, int step, LumaAt luma_at) {
  WorkingPlane p;
  p.width = (W + step - 1) / step;
  p.height = (H + step - 1) / step;
  p.I.resize(static_cast<std::size_t>(p.width) * p.height);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      p.I[static_cast<std::size_t>(y) * p.width + x] = luma_at(x * step, y * step);
  return p;
}

WorkingPlane working_plane(const Plane& lum, int step) {
  return working_plane(lum.width(), lum.height(), step,
                       [&](int x, int y) { return static_cast<double>(lum.at(x, y)); });
}

// One pass over a photo: the share of its pixels whose luma is above `threshold`, and the guided
// filter's working plane for `step`.
struct LumaSurvey {
  double share = 0.0;
  WorkingPlane plane;
};

LumaSurvey survey_luma(const Image& img, float threshold, int step) {
  const int W = img.width(), H = img.height();
  LumaSurvey s;
  s.plane.width = (W + step - 1) / step;
  s.plane.height = (H + step - 1) / step;
  s.plane.I.resize(static_cast<std::size_t>(s.plane.width) * s.plane.height);
  std::vector<float> row(fast::padded_width(W));
  std::size_t above = 0;
  for (int y = 0; y < H; ++y) {
    luma_row(img.row(y), W, row.data());
    for (int x = 0; x < W; ++x) above += row[x] > threshold ? 1 : 0;
    if (y % step == 0) {
      double* dst = s.plane.I.data() + static_cast<std::size_t>(y / step) * s.plane.width;
      for (int x = 0; x < s.plane.width; ++x) dst[x] = row[static_cast<std::size_t>(x) * step];
    }
  }
  s.share = img.empty() ? 0.0 : static_cast<double>(above) / static_cast<double>(img.pixel_count());
  return s;
}

// Guided-filter coefficients on the working plane.
struct Guided {
  int step = 1;
  int width = 0, height = 0;  // of the working plane
  std::vector<float> a, b;    // step > 1: per working pixel; step 1: their window means
};

Guided guided_coefficients(const WorkingPlane& wp, const GuidedPlan& plan, double eps) {
  Guided g;
  g.step = plan.step;
  g.width = wp.width;
  g.height = wp.height;
  const std::size_t n = wp.I.size();
  std::vector<double> II(n);
  for (std::size_t i = 0; i < n; ++i) II[i] = wp.I[i] * wp.I[i];
  std::vector<double> mI, mII;
  window_means(wp.I, g.width, g.height, plan.radius, mI);
  window_means(II, g.width, g.height, plan.radius, mII);
  std::vector<double> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double var = mII[i] - mI[i] * mI[i];
    a[i] = var / (var + eps);
    b[i] = mI[i] - a[i] * mI[i];
  }
  if (plan.step == 1) {
    window_means(a, g.width, g.height, plan.radius, mI);
    window_means(b, g.width, g.height, plan.radius, mII);
    a.swap(mI);
    b.swap(mII);
  }
  g.a.assign(a.begin(), a.end());
  g.b.assign(b.begin(), b.end());
  return g;
}

// Bilinear interpolation between working-pixel centres, edges repeated, the working plane
// stretched over the whole frame.
struct Taps {
  std::vector<int> i0, i1;
  std::vector<float> f;
};

Taps bilinear_taps(int in, int out) {
  Taps t;
  t.i0.resize(static_cast<std::size_t>(out));
  t.i1.resize(static_cast<std::size_t>(out));
  t.f.resize(static_cast<std::size_t>(out));
  const double scale = static_cast<double>(in) / out;
  for (int o = 0; o < out; ++o) {
    const double u = std::clamp((o + 0.5) * scale - 0.5, 0.0, static_cast<double>(in - 1));
    const int i0 = static_cast<int>(u);
    t.i0[o] = i0;
    t.i1[o] = std::min(i0 + 1, in - 1);
    t.f[o] = static_cast<float>(u - i0);
  }
  return t;
}

TREVANE_SIMD_CLONES void base_row(int W, float fy, const float* a0, const float* da,
                                  const float* b0, const float* db, const float* lum, float* out) {
  for (int x = 0; x < W; ++x) out[x] = (a0[x] + fy * da[x]) * lum[x] + (b0[x] + fy * db[x]);
}

// The guided base at full resolution, one row at a time, rows requested in increasing order.
class BaseRows {
 public:
  BaseRows(const Guided& g, int W, int H) : g_(g), W_(W) {
    if (g.step > 1) {
      tx_ = bilinear_taps(g.width, W);
      ty_ = bilinear_taps(g.height, H);
      for (auto& slot : slots_) slot = {-1, std::vector<float>(W), std::vector<float>(W)};
      da_.resize(static_cast<std::size_t>(W));
      db_.resize(static_cast<std::size_t>(W));
    }
  }

  void row(int y, const float* lum, float* out) {
    if (g_.step == 1) {
      const float* a = g_.a.data() + static_cast<std::size_t>(y) * W_;
      const float* b = g_.b.data() + static_cast<std::size_t>(y) * W_;
      for (int x = 0; x < W_; ++x) out[x] = a[x] * lum[x] + b[x];
      return;
    }
    if (ty_.i0[y] != pair_) {
      // A new pair of working rows: their differences serve every output row between them.
      pair_ = ty_.i0[y];
      const Slot& s0 = widened(ty_.i0[y]);
      const Slot& s1 = widened(ty_.i1[y]);
      a0_ = s0.a.data();
      b0_ = s0.b.data();
      for (int x = 0; x < W_; ++x) {
        da_[x] = s1.a[x] - s0.a[x];
        db_[x] = s1.b[x] - s0.b[x];
      }
    }
    base_row(W_, ty_.f[y], a0_, da_.data(), b0_, db_.data(), lum, out);
  }

 private:
  struct Slot {
    int source = -1;
    std::vector<float> a, b;
  };

  // Working row `sy` widened to W, kept while the output rows still need it.
  const Slot& widened(int sy) {
    for (const Slot& s : slots_)
      if (s.source == sy) return s;
    // Rows only move forward: the slot holding the lower source row is the one to replace.
    Slot& s = slots_[0].source < slots_[1].source ? slots_[0] : slots_[1];
    s.source = sy;
    const float* a = g_.a.data() + static_cast<std::size_t>(sy) * g_.width;
    const float* b = g_.b.data() + static_cast<std::size_t>(sy) * g_.width;
    for (int x = 0; x < W_; ++x) {
      const int i0 = tx_.i0[x], i1 = tx_.i1[x];
      const float f = tx_.f[x];
      s.a[x] = a[i0] + f * (a[i1] - a[i0]);
      s.b[x] = b[i0] + f * (b[i1] - b[i0]);
    }
    return s;
  }

  const Guided& g_;
  int W_;
  Taps tx_, ty_;
  std::array<Slot, 2> slots_;
  int pair_ = -1;  // lower working row of the current pair
  const float *a0_ = nullptr, *b0_ = nullptr;
  std::vector<float> da_, db_;
};

TREVANE_SIMD_CLONES void add_row(int W, float* acc, const float* row, float sign) {
  for (int x = 0; x < W; ++x) acc[x] += sign * row[x];
}

TREVANE_SIMD_CLONES void scale_row(int W, const float* sums, const float* inv_x, float inv_y,
                                   float* out) {
  for (int x = 0; x < W; ++x) out[x] = sums[x] * inv_x[x] * inv_y;
}

// Window means of a full-resolution plane that arrives one row at a time: each row is summed
// along x as it comes (four rows at once), the column sums keep the last 2r + 1 of those, and a
// row's mean (a padded row) is handed on as soon as the last row of its window has arrived. Only
// 2r + 2 rows are ever held.
class StreamingWindowMean {
 public:
  using Emit = std::function<void(int y, const float* means)>;

  StreamingWindowMean(int W, int H, int r, Emit emit)
      : W_(W),
        H_(H),
        r_(r),
        w4_(fast::padded_width(W)),
        ring_rows_(2 * r + 2),
        emit_(std::move(emit)) {
    const auto iy = inverse_counts(H, r), ix = inverse_counts(W, r);
    inv_y_.assign(iy.begin(), iy.end());
    inv_x_.assign(ix.begin(), ix.end());
    staging_.assign(LANES * w4_, 0.0f);
    lanes_.assign((w4_ + 2 * r + 2) * LANES, 0.0f);
    ring_.assign(ring_rows_ * w4_, 0.0f);
    col_.assign(w4_, 0.0f);
    out_.assign(w4_, 0.0f);
    spare_.resize(w4_);
  }

  void push(const float* row) {
    std::copy(row, row + W_, staging_.data() + staged_ * w4_);
    if (++staged_ == LANES) flush();
  }

  // After the last row.
  void finish() {
    if (staged_ > 0) flush();
  }

 private:
  static constexpr int LANES = 4;

  // The staged rows summed along x, four at once: they are interleaved into lanes (x-major, the
  // four rows side by side, zeros around), summed with one 4-lane running sum, and the sums
  // transposed back into rows, four columns at a time.
  void flush() {
    for (int k = staged_; k < LANES; ++k)
      std::fill_n(staging_.data() + k * w4_, w4_, 0.0f);  // rows past the end of the plane
    float* lanes = lanes_.data() + (static_cast<std::size_t>(r_) + 1) * LANES;
    for (std::size_t x = 0; x < w4_; x += 4) {
      v4f v[LANES];
      for (int k = 0; k < LANES; ++k) v[k] = fast::load(staging_.data() + k * w4_ + x);
      fast::transpose4(v[0], v[1], v[2], v[3]);
      for (int j = 0; j < 4; ++j) fast::store(lanes + (x + j) * LANES, v[j]);
    }
    v4f s = splat(0.0f);
    for (int j = 0; j <= 2 * r_; ++j) s += fast::load(lanes_.data() + j * LANES);
    const float* enter = lanes_.data() + (2 * static_cast<std::size_t>(r_) + 1) * LANES;
    const float* leave = lanes_.data();
    // Rows not staged this time (past the end of the plane) go to a spare row.
    float* rows[LANES];
    for (int k = 0; k < LANES; ++k)
      rows[k] = k < staged_ ? ring_.data() + ((added_ + k) % ring_rows_) * w4_ : spare_.data();
    for (std::size_t x = 0; x < w4_; x += 4) {
      v4f v[4];
      for (int j = 0; j < 4; ++j) {
        s += fast::load(enter + (x + j) * LANES) - fast::load(leave + (x + j) * LANES);
        v[j] = s;
      }
      fast::transpose4(v[0], v[1], v[2], v[3]);
      for (int k = 0; k < LANES; ++k) fast::store(rows[k] + x, v[k]);
    }
    const int n = staged_;
    staged_ = 0;
    for (int k = 0; k < n; ++k) add(rows[k]);
  }

  void add(const float* hrow) {
    const int k = added_++;
    add_row(W_, col_.data(), hrow, 1.0f);
    while (next_out_ < H_ && std::min(H_ - 1, next_out_ + r_) <= k) {
      scale_row(W_, col_.data(), inv_x_.data(), inv_y_[next_out_], out_.data());
      emit_(next_out_, out_.data());
      if (next_out_ - r_ >= 0)
        add_row(W_, col_.data(), ring_.data() + ((next_out_ - r_) % ring_rows_) * w4_, -1.0f);
      ++next_out_;
    }
  }

  int W_, H_, r_;
  std::size_t w4_;
  int ring_rows_;
  Emit emit_;
  std::vector<float> inv_x_, inv_y_, staging_, lanes_, ring_, col_, out_, spare_;
  int staged_ = 0, added_ = 0, next_out_ = 0;
};

// Per-row state of the local tone mapping's last step.
struct LocalToneParams {
  float eff, pivot, inv_span, ceiling;
};

inline v4f smooth4(v4f x) {
  x = vclamp(x, 0.0f, 1.0f);
  return x * x * (3.0f - 2.0f * x);
}

// Each channel of a pixel becomes gain x value + offset, clipped to [0, 1]: the ratio and the
// chroma boost around the new luma in one step, with no need to split the pixels into channels.
TREVANE_SIMD_CLONES void apply_gain_offset(float* px, int W, const float* gain,
                                           const float* offset) {
  int x = 0;
  for (; x + 4 <= W; x += 4) {
    float* p = px + 3 * x;
    v4f g[3], o[3];
    fast::expand3(fast::load(gain + x), g[0], g[1], g[2]);
    fast::expand3(fast::load(offset + x), o[0], o[1], o[2]);
    for (int k = 0; k < 3; ++k)
      fast::store(p + 4 * k, vclamp(fast::load(p + 4 * k) * g[k] + o[k], 0.0f, 1.0f));
  }
  for (; x < W; ++x)
    for (int c = 0; c < 3; ++c)
      px[3 * x + c] = std::clamp(px[3 * x + c] * gain[x] + offset[x], 0.0f, 1.0f);
}

// For one padded row, from its luma, three bases and texture mask: the gain and offset that give
// each channel v the value lo + (v r - lo) c, with r the new luma over the old, c the chroma boost
// and lo = r l the new luma. Outside detail-only mode the base compression's power is taken lane
// by lane.
TREVANE_SIMD_CLONES void local_tone_gains(const LocalToneParams& p, const PowerCurve& compress,
                                          bool detail_only, int W, const float* l,
                                          const float* fine, const float* medium,
                                          const float* large, const float* mask, float* gain,
                                          float* offset) {
  const float e = p.eff;
  for (int x = 0; x < W; x += 4) {
    const v4f lum = fast::load(l + x), f = fast::load(fine + x), md = fast::load(medium + x);
    const v4f base = fast::load(large + x);
    if (!fast::any(base > p.pivot)) {
      // Below the pivot (most of a photo): no highlight weight, so no compression, no texture
      // boost and no chroma boost; the bands keep only their plain gains.
      const v4f nb =
          base + (lum - f) * (1.0f + e * 0.1f) + (f - md) * (1.0f + e * 0.06f) + (md - base);
      const v4f r = vclamp(vclamp(nb, 0.0f, 1.3f) / vmax(lum, splat(0.000001f)), 0.5f, 1.15f);
      fast::store(gain + x, lum > 0.0001f ? r : splat(1.0f));
      fast::store(offset + x, splat(0.0f));
      continue;
    }
    const v4f t = (base - p.pivot) * p.inv_span;
    const v4f hl = smooth4(t);
    v4f nb = base;
    if (!detail_only) {
      for (int i = 0; i < 4; ++i)
        if (base[i] > p.pivot) nb[i] = p.pivot + (p.ceiling - p.pivot) * compress(t[i]);
    }
    // Detail is boosted only in textured highlights, and fades out on bases near white.
    const v4f gated = hl * fast::load(mask + x) * (1.0f - smooth4((base - 0.9f) * (1.0f / 0.06f)));
    nb += (lum - f) * (1.0f + e * (0.1f + 1.55f * gated)) +
          (f - md) * (1.0f + e * (0.06f + 1.25f * gated)) + (md - base);
    const v4f nl = vclamp(nb, 0.0f, 1.3f);
    v4f r = vclamp(nl / vmax(lum, splat(0.000001f)), 0.5f, 1.15f);
    r = lum > 0.0001f ? r : splat(1.0f);
    const v4f c = 1.0f + e * 0.22f * hl;
    fast::store(gain + x, r * c);
    fast::store(offset + x, r * lum * (1.0f - c));
  }
}

}  // namespace

Plane box_filter_sum(const Plane& plane, int r) {
  Plane out(plane.width(), plane.height());
  if (plane.empty()) return out;
  const int W = plane.width();
  window_sums<double>(plane.data(), W, plane.height(), std::max(r, 0), [&](int y, const double* s) {
    float* o = out.row(y);
    for (int x = 0; x < W; ++x) o[x] = static_cast<float>(s[x]);
  });
  return out;
}

GuidedPlan guided_plan(int width, int height, int radius) {
  const int shorter = std::min(width, height);
  GuidedPlan p;
  p.step = shorter < 900 ? 1 : std::max(1, shorter / 450);
  const int working_shorter = (shorter + p.step - 1) / p.step;
  const int r = p.step > 1 ? radius / p.step : radius;
  // Windows are clipped at the borders, so any radius is valid; the clamp keeps the window within
  // the plane where the plane allows it and never goes below 2.
  p.radius = std::max(2, std::min(r, (working_shorter - 1) / 2));
  return p;
}

Plane guided_base(const Plane& lum, int radius, double eps) {
  Plane out(lum.width(), lum.height());
  if (lum.empty()) return out;
  const GuidedPlan plan = guided_plan(lum.width(), lum.height(), radius);
  const Guided g = guided_coefficients(working_plane(lum, plan.step), plan, eps);
  BaseRows rows(g, lum.width(), lum.height());
  for (int y = 0; y < lum.height(); ++y) rows.row(y, lum.row(y), out.row(y));
  return out;
}

LocalToneRadii local_tonemap_radii(int width, int height) {
  const double s = std::min(width, height);
  return {std::max(2, static_cast<int>(s * 0.006)), std::max(3, static_cast<int>(s * 0.02)),
          std::max(4, static_cast<int>(s * 0.06)), std::max(2, static_cast<int>(s * 0.008))};
}

int highlight_rolloff_radius(int width, int height) {
  return std::max(4, static_cast<int>(std::nearbyint(std::min(width, height) * 0.05)));
}

Image highlight_rolloff(Image img, double amount, Metrics& m) {
  if (amount <= 0.001) {
    m.set("highlight_rolloff", 0.0);
    return img;
  }
  const int W = img.width(), H = img.height();
  const GuidedPlan plan = guided_plan(W, H, highlight_rolloff_radius(W, H));
  const LumaSurvey survey = survey_luma(img, 0.9f, plan.step);
  // From 0.3 % to 5 % of near-white pixels.
  const double severity = std::clamp((survey.share - 0.003) / 0.047, 0.0, 1.0);
  const double eff = amount * (0.35 + 0.65 * severity);
  m.set("highlight_rolloff", round_to(eff, 3));
  if (eff <= 0.001 || img.empty()) return img;

  const Guided g = guided_coefficients(survey.plane, plan, 0.006);
  BaseRows bases(g, W, H);
  // Past eff ~0.353 the ceiling drops below 0.7: the brightest bases are then brought lowest.
  const float ceiling = static_cast<float>(std::max(0.45, 1.0 - 0.85 * eff));
  const PowerCurve shoulder(static_cast<float>(1.0 + 2.0 * eff));
  std::vector<float> lum(fast::padded_width(W)), base(fast::padded_width(W)),
      ratio(fast::padded_width(W)), zero(fast::padded_width(W), 0.0f);
  for (int y = 0; y < H; ++y) {
    float* px = img.row(y);
    luma_row(px, W, lum.data());
    bases.row(y, lum.data(), base.data());
    for (int x = 0; x < W; ++x) {
      const float b = base[x], l = lum[x];
      const float nb = b > 0.7f ? 0.7f + (ceiling - 0.7f) * shoulder((b - 0.7f) / 0.3f) : b;
      const float nl = clampf(nb + (l - b), 0.0f, 1.3f);
      ratio[x] = l > 0.0001f ? nl / (l > 0.000001f ? l : 0.000001f) : 1.0f;
    }
    apply_gain_offset(px, W, ratio.data(), zero.data());
  }
  return img;
}

Image local_tonemap_highlights(Image img, double amount, Metrics& m, bool detail_only) {
  if (amount <= 0.001) {
    m.set("local_tonemap", 0.0);
    return img;
  }
  const int W = img.width(), H = img.height();
  const LocalToneRadii radii = local_tonemap_radii(W, H);
  const LumaSurvey survey = survey_luma(img, 0.88f, guided_plan(W, H, radii.fine).step);
  // From 0.4 % to 6 % of near-white pixels; nothing at all below 0.4 %.
  const double severity = std::clamp((survey.share - 0.004) / 0.055999999999999994, 0.0, 1.0);
  const double eff = severity <= 0.000001 ? 0.0 : amount * (0.35 + 0.65 * severity);
  m.set("local_tonemap", round_to(eff, 3));
  if (eff <= 0.01 || img.empty()) return img;

  // Three bases each guided on the luma itself, not cascaded, so fine detail is not lost. The
  // three share one working plane (the step depends on the photo's size only).
  const Guided fine = guided_coefficients(survey.plane, guided_plan(W, H, radii.fine), 0.0015);
  const Guided medium = guided_coefficients(survey.plane, guided_plan(W, H, radii.medium), 0.004);
  const Guided large = guided_coefficients(survey.plane, guided_plan(W, H, radii.large), 0.01);

  LocalToneParams p;
  p.eff = static_cast<float>(eff);
  p.pivot = detail_only ? 0.7f : 0.55f;
  p.inv_span = 1.0f / (1.0f - p.pivot);
  p.ceiling = static_cast<float>(std::max(0.72, 1.0 - 0.3 * eff));
  const PowerCurve compress(static_cast<float>(1.0 + 1.4 * eff));

  // Rows flow: luma and the fine and medium bases -> texture -> window mean, smoothstep -> window
  // mean (the texture mask) -> the last step. The last step runs at most 2r + 6 rows behind the
  // first (each window mean holds r rows back plus up to three staged ones), so the luma, fine
  // and medium rows wait for it in rings of 2r + 8.
  const int rt = radii.texture;
  const int ring = 2 * rt + 8;
  const std::size_t w = fast::padded_width(W);
  std::vector<float> lum_ring(ring * w), fine_ring(ring * w), medium_ring(ring * w);
  std::vector<float> texture(w), soft(w), large_row(w), gain(w), offset(w);
  BaseRows fine_rows(fine, W, H), medium_rows(medium, W, H), large_rows(large, W, H);
  auto ring_row = [&](std::vector<float>& r, int y) {
    return r.data() + static_cast<std::size_t>(y % ring) * w;
  };

  StreamingWindowMean mask_mean(W, H, rt, [&](int y, const float* mask) {
    const float* l = ring_row(lum_ring, y);
    large_rows.row(y, l, large_row.data());
    const float* f = ring_row(fine_ring, y);
    const float* md = ring_row(medium_ring, y);
    local_tone_gains(p, compress, detail_only, W, l, f, md, large_row.data(), mask, gain.data(),
                     offset.data());
    apply_gain_offset(img.row(y), W, gain.data(), offset.data());
  });
  StreamingWindowMean texture_mean(W, H, rt, [&](int, const float* mean) {
    for (int x = 0; x < W; x += 4)
      fast::store(soft.data() + x, smooth4(fast::load(mean + x) * (1.0f / 0.012f)));
    mask_mean.push(soft.data());
  });
  for (int y = 0; y < H; ++y) {
    float* l = ring_row(lum_ring, y);
    float* f = ring_row(fine_ring, y);
    float* md = ring_row(medium_ring, y);
    luma_row(img.row(y), W, l);
    fine_rows.row(y, l, f);
    medium_rows.row(y, l, md);
    for (int x = 0; x < W; ++x) texture[x] = std::abs(l[x] - f[x]) + std::abs(f[x] - md[x]);
    texture_mean.push(texture.data());
  }
  texture_mean.finish();
  mask_mean.finish();
  return img;
}

}  // namespace trevane::develop
