// Sigmoid tone engine. The per-pixel work runs on a 3000 px photo for every image, so the three
// transfer functions (BT.709 decode, film curve, sRGB encode) are read from finely sampled tables
// with linear interpolation; their error (below 1e-7 in the output) is of the order of single
// precision rounding, far under one 8-bit step. The exact formulas remain for the scalar entry
// points and for building the tables.
#include "develop/sigmoid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "develop/colour.hpp"
#include "develop/numbers.hpp"

namespace trevane::develop {

namespace {

using Mat3 = std::array<float, 9>;

constexpr Mat3 SRGB_TO_2020 = {0.627404f, 0.329283f, 0.043313f, 0.069097f, 0.91954f,
                               0.011362f, 0.016391f, 0.088013f, 0.895595f};

Mat3 invert(const Mat3& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
               i = m[8];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  const double inv[9] = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                         (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                         (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
  Mat3 out;
  for (int k = 0; k < 9; ++k) out[k] = static_cast<float>(inv[k]);
  return out;
}

const Mat3 M2020_TO_SRGB = invert(SRGB_TO_2020);

inline void mat_apply(const Mat3& m, const float* in, float* out) {
  const float r = in[0], g = in[1], b = in[2];
  out[0] = m[0] * r + m[1] * g + m[2] * b;
  out[1] = m[3] * r + m[4] * g + m[5] * b;
  out[2] = m[6] * r + m[7] * g + m[8] * b;
}

double curve_exact(double v, const SigmoidParams& p) {
  const double u = std::max(v, 0.0);
  const double film = std::pow(p.film_fog + u, p.film_power);
  double ratio = film / (p.paper_exp + film);
  if (std::abs(p.paper_power - 1.0) > 1e-9) ratio = std::pow(ratio, p.paper_power);
  return p.white * ratio;
}

// f sampled at x = (k / scale)^2 for k = 0..n: indexing by the square root spends the samples
// where the functions bend most (near zero) and keeps interpolation error uniform.
class SqrtTable {
 public:
  template <typename F>
  SqrtTable(double max_x, int n, F f) : scale_(static_cast<float>(n / std::sqrt(max_x))), n_(n) {
    values_.resize(static_cast<std::size_t>(n) + 2);
    for (int k = 0; k <= n + 1; ++k) {
      const double s = static_cast<double>(k) / (n / std::sqrt(max_x));
      values_[static_cast<std::size_t>(k)] = static_cast<float>(f(s * s));
    }
  }
  // x must lie in [0, max_x].
  float operator()(float x) const {
    const float t = std::sqrt(x) * scale_;
    int i = static_cast<int>(t);
    i = std::min(i, n_);
    const float frac = t - static_cast<float>(i);
    const float a = values_[static_cast<std::size_t>(i)];
    return a + (values_[static_cast<std::size_t>(i) + 1] - a) * frac;
  }

 private:
  float scale_;
  int n_;
  std::vector<float> values_;
};

const SqrtTable& bt709_table() {
  static const SqrtTable t(1.0, 16384, [](double x) {
    return x < 0.081 ? x / 4.5 : std::pow((x + 0.099) / 1.099, 2.222);
  });
  return t;
}

const SqrtTable& srgb_table() {
  static const SqrtTable t(1.0, 16384, [](double x) {
    return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 0.4166666666666667) - 0.055;
  });
  return t;
}

// Above this scene-linear value the curve is evaluated directly: only extreme highlights get there.
constexpr double CURVE_TABLE_MAX = 64.0;

struct CurveEntry {
  SigmoidParams params;
  SqrtTable table;
};

std::shared_ptr<const CurveEntry> curve_entry(double contrast) {
  static std::mutex mutex;
  static std::map<double, std::shared_ptr<const CurveEntry>> cache;
  const double key = round_to(contrast, 3);
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // Solved outside the lock: two threads racing on one contrast build equal entries.
  const SigmoidParams p = sigmoid_solve_params(key);
  auto entry = std::make_shared<const CurveEntry>(CurveEntry{
      p, SqrtTable(CURVE_TABLE_MAX, 32768, [&p](double u) { return curve_exact(u, p); })});
  std::lock_guard lock(mutex);
  return cache.emplace(key, std::move(entry)).first->second;
}

float curve_fast(float v, const CurveEntry& e) {
  const float u = std::max(v, 0.0f);
  if (u <= static_cast<float>(CURVE_TABLE_MAX)) return e.table(u);
  return static_cast<float>(curve_exact(u, e.params));
}

void preserve_hue_pixel(const float* in, float* pc) {
  const float r = in[0], g = in[1], b = in[2];
  const int imax = (r >= g && r >= b) ? 0 : (g >= b ? 1 : 2);
  const int imin = (r <= g && r <= b) ? 0 : (g <= b ? 1 : 2);
  if (imax == imin) return;
  const int imid = 3 - imax - imin;
  const float in_max = in[imax], in_min = in[imin], in_mid = in[imid];
  const float pc_max = pc[imax], pc_min = pc[imin], pc_mid = pc[imid];
  const float chroma = in_max - in_min;
  const float midscale = chroma != 0.0f ? (in_mid - in_min) / chroma : 0.0f;
  const float naive_mid = pc_min + (pc_max - pc_min) * midscale;
  const float pc_energy = pc_min + pc_mid + pc_max;
  const float naive_energy = pc_min + naive_mid + pc_max;
  const float sum = in_min + in_mid;
  const float blend = sum != 0.0f ? 2.0f * in_min / sum : 0.0f;
  const float target = blend * pc_energy + (1.0f - blend) * naive_energy;
  float out_min, out_mid, out_max;
  if (naive_mid <= pc_mid) {
    out_mid = (midscale * pc_max + (1.0f - midscale) * (target - pc_max)) / (2.0f - midscale);
    out_min = target - pc_max - out_mid;
    out_max = pc_max;
  } else {
    out_mid = (pc_min * (1.0f - midscale) + midscale * (target - pc_min)) / (1.0f + midscale);
    out_min = pc_min;
    out_max = target - pc_min - out_mid;
  }
  pc[imin] = out_min;
  pc[imid] = out_mid;
  pc[imax] = out_max;
}

void desat_pixel(float* px) {
  const float avg = std::max((px[0] + px[1] + px[2]) / 3.0f, 0.0f);
  const float mn = std::min({px[0], px[1], px[2]});
  if (!(mn < 0.0f)) return;
  const float factor = -avg / (mn - avg - 1e-12f);
  for (int c = 0; c < 3; ++c) px[c] = avg + factor * (px[c] - avg);
}

// Median luminance of the chain-gained linear image on a grid of about 512 x 512 samples.
double grid_median(const Image& img, float chain_gain) {
  const int step_y = std::max(1, img.height() / 512);
  const int step_x = std::max(1, img.width() / 512);
  const SqrtTable& lin = bt709_table();
  std::vector<float> lum;
  lum.reserve(static_cast<std::size_t>((img.height() + step_y - 1) / step_y) *
              static_cast<std::size_t>((img.width() + step_x - 1) / step_x));
  for (int y = 0; y < img.height(); y += step_y) {
    const float* row = img.row(y);
    for (int x = 0; x < img.width(); x += step_x) {
      float v[3];
      for (int c = 0; c < 3; ++c) v[c] = lin(std::clamp(row[3 * x + c], 0.0f, 1.0f)) * chain_gain;
      lum.push_back(luma_of(v[0], v[1], v[2]));
    }
  }
  return median(lum);
}

}  // namespace

float bt709_to_linear(float x) {
  return x < 0.081f ? x / 4.5f : static_cast<float>(std::pow((x + 0.099) / 1.099, 2.222));
}

float linear_to_srgb(float x) {
  const double c = std::clamp(static_cast<double>(x), 0.0, 1.0);
  return static_cast<float>(c <= 0.0031308 ? 12.92 * c
                                           : 1.055 * std::pow(c, 0.4166666666666667) - 0.055);
}

double smoothstep(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3.0 - 2.0 * x);
}

SigmoidParams sigmoid_solve_params(double contrast, double skew, double white_pct,
                                   double black_pct) {
  const double g = SIGMOID_MIDDLE_GREY, d = 1e-6;
  auto L = [](double v, double m, double p, double f, double a, double b) {
    const double x = std::pow(f + std::max(v, 0.0), a);
    return m * std::pow(x / (p + x), b);
  };
  const double p_ref = std::pow(g, contrast) * (1.0 / g - 1.0);
  const double s_ref =
      (L(g + d, 1, p_ref, 0, contrast, 1) - L(g - d, 1, p_ref, 0, contrast, 1)) / (2 * d);
  const double P = std::pow(5.0, -skew);
  const double W = white_pct / 100.0;
  const double t_w = std::pow(W / g, 1.0 / P) - 1.0;
  const double s_tmp = (L(g + d, W, g * t_w, 0, 1, P) - L(g - d, W, g * t_w, 0, 1, P)) / (2 * d);
  const double F = s_ref / s_tmp;
  const double B = black_pct / 100.0;
  const double w_g = std::pow(W / g, 1.0 / P) - 1.0;
  const double w_b = std::pow(B / W, -1.0 / P) - 1.0;
  const double f = g * std::pow(w_g, 1.0 / F) / (std::pow(w_b, 1.0 / F) - std::pow(w_g, 1.0 / F));
  const double p = std::pow(f + g, F) * w_g;
  return {W, p, f, F, P};
}

SigmoidParams sig_params(double contrast) {
  return curve_entry(contrast)->params;
}

float sigmoid_curve(float v, const SigmoidParams& p) {
  return static_cast<float>(curve_exact(v, p));
}

void sigmoid_desat_negatives(float* px, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) desat_pixel(px + 3 * i);
}

void sigmoid_preserve_hue(const float* in, float* pc, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) preserve_hue_pixel(in + 3 * i, pc + 3 * i);
}

double sigmoid_correction_ev(double med, double target_median, std::optional<double> bv) {
  const double target = SIGMOID_TARGET_MED * std::pow(2.0, SIGMOID_LEAN_EV) * target_median / 0.38;
  double c = std::log2(target / std::max(med, 1e-6));
  const double band = c / (1.6 * SIGMOID_DEADBAND_EV);
  c = c * (1.0 - std::exp(-band * band));
  const double k = bv ? smoothstep(*bv / 3.0) : 1.0;
  return std::clamp(c, -0.7, k * (0.8 + 0.8 * k));
}

Image sigmoid_tone(const Image& img, const DevelopOptions& options, Metrics& metrics,
                   std::optional<double> scene_bv) {
  const float chain_gain = static_cast<float>(std::pow(2.0, SIGMOID_CHAIN_EV));
  const double med = grid_median(img, chain_gain);
  const double c = sigmoid_correction_ev(med, options.target_median, scene_bv);
  const float corr_gain = static_cast<float>(std::pow(2.0, c));

  metrics.set("gain", round_to(std::pow(2.0, SIGMOID_CHAIN_EV + c), 3));
  metrics.set("sigmoid_corr_ev", round_to(c, 2));
  if (scene_bv) metrics.set("tone_bv", round_to(*scene_bv, 1));
  metrics.set("sigmoid_contrast", round_to(options.sigmoid_contrast, 2));

  const auto entry = curve_entry(options.sigmoid_contrast);
  const SqrtTable& lin = bt709_table();
  const SqrtTable& srgb = srgb_table();
  Image out(img.width(), img.height());
  const float* src = img.data();
  float* dst = out.data();
  for (std::size_t i = 0, n = img.pixel_count(); i < n; ++i) {
    float v[3], x[3], pc[3];
    for (int ch = 0; ch < 3; ++ch)
      v[ch] = lin(std::clamp(src[3 * i + ch], 0.0f, 1.0f)) * chain_gain * corr_gain;
    mat_apply(SRGB_TO_2020, v, x);
    desat_pixel(x);
    for (int ch = 0; ch < 3; ++ch) pc[ch] = curve_fast(x[ch], *entry);
    preserve_hue_pixel(x, pc);
    mat_apply(M2020_TO_SRGB, pc, v);
    for (int ch = 0; ch < 3; ++ch) dst[3 * i + ch] = srgb(std::clamp(v[ch], 0.0f, 1.0f));
  }
  return out;
}

}  // namespace trevane::develop
