// Guided filter and window sums. Sums over the small working planes accumulate in double (the
// variance is a difference of two nearly equal means); sums over full-resolution rows accumulate
// in float, which over a photo's width or height drifts by far less than the texture thresholds
// they are compared with. The hot row loops have AVX2 copies picked at load time.
#include "develop/guided_filter.hpp"

#include <algorithm>
#include <cmath>

#include "develop/fast_math.hpp"

namespace trevane::develop {

namespace {

using fast::splat;
using fast::v4f;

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

TREVANE_SIMD_CLONES void base_row(int W, float fy, const float* a0, const float* da,
                                  const float* b0, const float* db, const float* lum, float* out) {
  for (int x = 0; x < W; ++x) out[x] = (a0[x] + fy * da[x]) * lum[x] + (b0[x] + fy * db[x]);
}

TREVANE_SIMD_CLONES void plain_base_row(int W, const float* a, const float* b, const float* lum,
                                        float* out) {
  for (int x = 0; x < W; ++x) out[x] = a[x] * lum[x] + b[x];
}

TREVANE_SIMD_CLONES void add_row(int W, float* acc, const float* row, float sign) {
  for (int x = 0; x < W; ++x) acc[x] += sign * row[x];
}

TREVANE_SIMD_CLONES void scale_row(int W, const float* sums, const float* inv_x, float inv_y,
                                   float* out) {
  for (int x = 0; x < W; ++x) out[x] = sums[x] * inv_x[x] * inv_y;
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

WorkingPlane working_plane(const Plane& lum, int step) {
  WorkingPlane p;
  p.width = (lum.width() + step - 1) / step;
  p.height = (lum.height() + step - 1) / step;
  p.I.resize(static_cast<std::size_t>(p.width) * p.height);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      p.I[static_cast<std::size_t>(y) * p.width + x] = lum.at(x * step, y * step);
  return p;
}

GuidedCoefficients guided_coefficients(const WorkingPlane& wp, const GuidedPlan& plan, double eps) {
  GuidedCoefficients g;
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

GuidedBaseRows::Taps GuidedBaseRows::bilinear_taps(int in, int out) {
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

GuidedBaseRows::GuidedBaseRows(const GuidedCoefficients& g, int width, int height)
    : g_(g), W_(width) {
  if (g.step > 1) {
    tx_ = bilinear_taps(g.width, width);
    ty_ = bilinear_taps(g.height, height);
    for (auto& slot : slots_) slot = {-1, std::vector<float>(width), std::vector<float>(width)};
    da_.resize(static_cast<std::size_t>(width));
    db_.resize(static_cast<std::size_t>(width));
  }
}

void GuidedBaseRows::row(int y, const float* lum, float* out) {
  if (g_.step == 1) {
    plain_base_row(W_, g_.a.data() + static_cast<std::size_t>(y) * W_,
                   g_.b.data() + static_cast<std::size_t>(y) * W_, lum, out);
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

const GuidedBaseRows::Slot& GuidedBaseRows::widened(int sy) {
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

Plane guided_base(const Plane& lum, int radius, double eps) {
  Plane out(lum.width(), lum.height());
  if (lum.empty()) return out;
  const GuidedPlan plan = guided_plan(lum.width(), lum.height(), radius);
  const GuidedCoefficients g = guided_coefficients(working_plane(lum, plan.step), plan, eps);
  GuidedBaseRows rows(g, lum.width(), lum.height());
  for (int y = 0; y < lum.height(); ++y) rows.row(y, lum.row(y), out.row(y));
  return out;
}

StreamingWindowMean::StreamingWindowMean(int width, int height, int r, Emit emit)
    : W_(width),
      H_(height),
      r_(r),
      w4_(fast::padded_width(width)),
      // The 2r + 1 rows of a window plus the four a flush writes before they are added.
      ring_rows_(2 * r + 2 + LANES),
      emit_(std::move(emit)) {
  const auto iy = inverse_counts(height, r), ix = inverse_counts(width, r);
  inv_y_.assign(iy.begin(), iy.end());
  inv_x_.assign(ix.begin(), ix.end());
  staging_.assign(LANES * w4_, 0.0f);
  lanes_.assign((w4_ + 2 * r + 2) * LANES, 0.0f);
  ring_.assign(ring_rows_ * w4_, 0.0f);
  col_.assign(w4_, 0.0f);
  out_.assign(w4_, 0.0f);
  spare_.resize(w4_);
}

void StreamingWindowMean::push(const float* row) {
  std::copy(row, row + W_, staging_.data() + staged_ * w4_);
  if (++staged_ == LANES) flush();
}

void StreamingWindowMean::finish() {
  if (staged_ > 0) flush();
}

// The staged rows summed along x, four at once: they are interleaved into lanes (x-major, the
// four rows side by side, zeros around), summed with one 4-lane running sum, and the sums
// transposed back into rows, four columns at a time.
void StreamingWindowMean::flush() {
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

void StreamingWindowMean::add(const float* hrow) {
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

}  // namespace trevane::develop
