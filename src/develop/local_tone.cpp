// Local tone mapping and highlight roll-off. The expensive part is filtering: window sums are
// running sums (down the columns over contiguous rows, then along four rows at once so the
// additions of different rows overlap), whatever the radius. The guided filter's coefficients
// are computed on a subsampled plane for large photos and brought back to full resolution one
// row at a time, each working row widened once and reused for the output rows between it and the
// next, so no full-size coefficient plane ever exists.
#include "develop/local_tone.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "develop/colour.hpp"
#include "develop/numbers.hpp"

namespace trevane::develop {

namespace {

inline float smooth(float x) {
  x = std::clamp(x, 0.0f, 1.0f);
  return x * x * (3.0f - 2.0f * x);
}

double share_above(const Plane& p, float threshold) {
  if (p.empty()) return 0.0;
  std::size_t n = 0;
  const float* d = p.data();
  for (std::size_t i = 0; i < p.size(); ++i) n += d[i] > threshold ? 1 : 0;
  return static_cast<double>(n) / static_cast<double>(p.size());
}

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

// Guided-filter coefficients on the working plane, and what brings them to full resolution.
struct Guided {
  int step = 1;
  int width = 0, height = 0;  // of the working plane
  std::vector<float> a, b;    // step > 1: per working pixel; step 1: their window means
};

Guided guided_coefficients(const Plane& lum, int radius, double eps) {
  const int W = lum.width(), H = lum.height();
  const GuidedPlan plan = guided_plan(W, H, radius);
  Guided g;
  g.step = plan.step;
  const int s = plan.step;
  g.width = (W + s - 1) / s;
  g.height = (H + s - 1) / s;
  const std::size_t n = static_cast<std::size_t>(g.width) * g.height;
  std::vector<double> I(n), II(n);
  for (int y = 0; y < g.height; ++y) {
    const float* src = lum.row(y * s);
    for (int x = 0; x < g.width; ++x) {
      const double v = src[x * s];
      I[static_cast<std::size_t>(y) * g.width + x] = v;
      II[static_cast<std::size_t>(y) * g.width + x] = v * v;
    }
  }
  std::vector<double> mI, mII;
  window_means(I, g.width, g.height, plan.radius, mI);
  window_means(II, g.width, g.height, plan.radius, mII);
  std::vector<double>& a = I;  // reuse the buffers
  std::vector<double>& b = II;
  for (std::size_t i = 0; i < n; ++i) {
    const double var = mII[i] - mI[i] * mI[i];
    a[i] = var / (var + eps);
    b[i] = mI[i] - a[i] * mI[i];
  }
  if (s == 1) {
    window_means(a, g.width, g.height, plan.radius, mI);
    window_means(b, g.width, g.height, plan.radius, mII);
    g.a.assign(mI.begin(), mI.end());
    g.b.assign(mII.begin(), mII.end());
  } else {
    g.a.assign(a.begin(), a.end());
    g.b.assign(b.begin(), b.end());
  }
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

// The guided base at full resolution, one row at a time, rows requested in increasing order.
class BaseRows {
 public:
  BaseRows(const Guided& g, int W, int H) : g_(g), W_(W) {
    if (g.step > 1) {
      tx_ = bilinear_taps(g.width, W);
      ty_ = bilinear_taps(g.height, H);
      for (auto& slot : slots_) slot = {-1, std::vector<float>(W), std::vector<float>(W)};
    }
  }

  void row(int y, const float* lum, float* out) {
    if (g_.step == 1) {
      const float* a = g_.a.data() + static_cast<std::size_t>(y) * W_;
      const float* b = g_.b.data() + static_cast<std::size_t>(y) * W_;
      for (int x = 0; x < W_; ++x) out[x] = a[x] * lum[x] + b[x];
      return;
    }
    const Slot& s0 = widened(ty_.i0[y]);
    const Slot& s1 = widened(ty_.i1[y]);
    const float fy = ty_.f[y];
    const float *a0 = s0.a.data(), *a1 = s1.a.data(), *b0 = s0.b.data(), *b1 = s1.b.data();
    for (int x = 0; x < W_; ++x) {
      const float a = a0[x] + fy * (a1[x] - a0[x]);
      const float b = b0[x] + fy * (b1[x] - b0[x]);
      out[x] = a * lum[x] + b;
    }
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
};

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
  const Guided g = guided_coefficients(lum, radius, eps);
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
  const Plane lum = luma(img);
  // From 0.3 % to 5 % of near-white pixels.
  const double severity = std::clamp((share_above(lum, 0.9f) - 0.003) / 0.047, 0.0, 1.0);
  const double eff = amount * (0.35 + 0.65 * severity);
  m.set("highlight_rolloff", round_to(eff, 3));
  if (eff <= 0.001 || img.empty()) return img;

  const Guided g = guided_coefficients(lum, highlight_rolloff_radius(W, H), 0.006);
  BaseRows bases(g, W, H);
  // Past eff ~0.353 the ceiling drops below 0.7: the brightest bases are then brought lowest.
  const float ceiling = static_cast<float>(std::max(0.45, 1.0 - 0.85 * eff));
  const float gamma = static_cast<float>(1.0 + 2.0 * eff);
  std::vector<float> base(static_cast<std::size_t>(W));
  for (int y = 0; y < H; ++y) {
    const float* l = lum.row(y);
    bases.row(y, l, base.data());
    float* px = img.row(y);
    for (int x = 0; x < W; ++x) {
      const float b = base[x];
      const float nb = b > 0.7f ? 0.7f + (ceiling - 0.7f) * std::pow((b - 0.7f) / 0.3f, gamma) : b;
      const float nl = std::clamp(nb + (l[x] - b), 0.0f, 1.3f);
      const float ratio = l[x] > 0.0001f ? nl / std::max(l[x], 0.000001f) : 1.0f;
      for (int c = 0; c < 3; ++c) px[3 * x + c] = std::clamp(px[3 * x + c] * ratio, 0.0f, 1.0f);
    }
  }
  return img;
}

Image local_tonemap_highlights(Image img, double amount, Metrics& m, bool detail_only) {
  if (amount <= 0.001) {
    m.set("local_tonemap", 0.0);
    return img;
  }
  const int W = img.width(), H = img.height();
  const Plane lum = luma(img);
  // From 0.4 % to 6 % of near-white pixels; nothing at all below 0.4 %.
  const double severity =
      std::clamp((share_above(lum, 0.88f) - 0.004) / 0.055999999999999994, 0.0, 1.0);
  const double eff = severity <= 0.000001 ? 0.0 : amount * (0.35 + 0.65 * severity);
  m.set("local_tonemap", round_to(eff, 3));
  if (eff <= 0.01 || img.empty()) return img;

  // Three bases each guided on the luma itself, not cascaded, so fine detail is not lost.
  const LocalToneRadii radii = local_tonemap_radii(W, H);
  const Guided fine = guided_coefficients(lum, radii.fine, 0.0015);
  const Guided medium = guided_coefficients(lum, radii.medium, 0.004);
  const Guided large = guided_coefficients(lum, radii.large, 0.01);

  // Texture mask: where the fine and medium bands carry detail, smoothed twice.
  Plane texture(W, H), soft(W, H);
  {
    BaseRows f(fine, W, H), md(medium, W, H);
    std::vector<float> fb(static_cast<std::size_t>(W)), mb(static_cast<std::size_t>(W));
    for (int y = 0; y < H; ++y) {
      const float* l = lum.row(y);
      f.row(y, l, fb.data());
      md.row(y, l, mb.data());
      float* t = texture.row(y);
      for (int x = 0; x < W; ++x) t[x] = std::abs(l[x] - fb[x]) + std::abs(fb[x] - mb[x]);
    }
    const auto inv_x = inverse_counts(W, radii.texture), inv_y = inverse_counts(H, radii.texture);
    std::vector<float> fx(inv_x.begin(), inv_x.end());
    window_sums<float>(texture.data(), W, H, radii.texture, [&](int y, const float* s) {
      float* o = soft.row(y);
      const float k = static_cast<float>(inv_y[y] / 0.012);
      for (int x = 0; x < W; ++x) o[x] = smooth(s[x] * fx[x] * k);
    });
    window_sums<float>(soft.data(), W, H, radii.texture, [&](int y, const float* s) {
      float* o = texture.row(y);
      const float k = static_cast<float>(inv_y[y]);
      for (int x = 0; x < W; ++x) o[x] = s[x] * fx[x] * k;
    });
  }
  const Plane& tex_mask = texture;

  const float e = static_cast<float>(eff);
  const float pivot = detail_only ? 0.7f : 0.55f;
  const float inv_span = 1.0f / (1.0f - pivot);
  const float ceiling = static_cast<float>(std::max(0.72, 1.0 - 0.3 * eff));
  const float gamma = static_cast<float>(1.0 + 1.4 * eff);
  BaseRows f(fine, W, H), md(medium, W, H), lg(large, W, H);
  std::vector<float> fb(static_cast<std::size_t>(W)), mb(static_cast<std::size_t>(W)),
      lb(static_cast<std::size_t>(W));
  for (int y = 0; y < H; ++y) {
    const float* l = lum.row(y);
    f.row(y, l, fb.data());
    md.row(y, l, mb.data());
    lg.row(y, l, lb.data());
    const float* tm = tex_mask.row(y);
    float* px = img.row(y);
    for (int x = 0; x < W; ++x) {
      const float base = lb[x];
      const float d_fine = l[x] - fb[x], d_medium = fb[x] - mb[x], d_large = mb[x] - base;
      const float hl = smooth((base - pivot) * inv_span);
      float nb = base;
      if (!detail_only && base > pivot)
        nb = pivot + (ceiling - pivot) * std::pow((base - pivot) * inv_span, gamma);
      // Detail is boosted only in textured highlights, and fades out on bases near white.
      const float gated = hl * tm[x] * (1.0f - smooth((base - 0.9f) / 0.06f));
      nb += d_fine * (1.0f + e * (0.1f + 1.55f * gated)) +
            d_medium * (1.0f + e * (0.06f + 1.25f * gated)) + d_large;
      const float nl = std::clamp(nb, 0.0f, 1.3f);
      const float ratio =
          l[x] > 0.0001f ? std::clamp(nl / std::max(l[x], 0.000001f), 0.5f, 1.15f) : 1.0f;
      float* o = px + 3 * x;
      for (int c = 0; c < 3; ++c) o[c] *= ratio;
      const float lo = luma_of(o[0], o[1], o[2]);
      const float chroma = 1.0f + e * 0.22f * hl;
      for (int c = 0; c < 3; ++c) o[c] = std::clamp(lo + (o[c] - lo) * chroma, 0.0f, 1.0f);
    }
  }
  return img;
}

}  // namespace trevane::develop
