// Exposure and levels. Statistics are exact percentiles of the full-resolution luma (one counting
// pass serves every percentile a step needs); the per-pixel work is a plain loop over the
// interleaved pixels, with the luma of each pixel computed where it is used rather than stored.
#include "develop/exposure.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "develop/colour.hpp"
#include "develop/numbers.hpp"

namespace trevane::develop {

namespace {

template <typename Pred>
double share_of(std::span<const float> values, Pred pred) {
  if (values.empty()) return 0.0;
  std::size_t count = 0;
  for (const float v : values) count += pred(v) ? 1 : 0;
  return static_cast<double>(count) / static_cast<double>(values.size());
}

std::span<const float> span_of(const Plane& p) {
  return {p.data(), p.size()};
}

// Clamp that tolerates lo > hi the way the options allow it (min_gain above max_gain): the upper
// bound wins.
double bound(double x, double lo, double hi) {
  return std::min(std::max(x, lo), hi);
}

// Every pixel's channels multiplied by a ratio computed from its luma.
template <typename Ratio>
Image scale_by_luma(Image img, Ratio ratio) {
  float* p = img.data();
  for (std::size_t i = 0, n = img.pixel_count(); i < n; ++i) {
    float* px = p + 3 * i;
    const float r = ratio(luma_of(px[0], px[1], px[2]));
    px[0] *= r;
    px[1] *= r;
    px[2] *= r;
  }
  return img;
}

}  // namespace

std::optional<std::vector<float>> subject_luma(const Plane& lum, const std::vector<Box>& boxes) {
  const int W = lum.width(), H = lum.height();
  auto edge = [](double v, int size) {
    const double t = std::trunc(v * size);
    return static_cast<int>(std::clamp(t, 0.0, static_cast<double>(size)));
  };
  std::vector<float> samples;
  bool any = false;
  for (const Box& b : boxes) {
    const int x0 = edge(b.x, W), y0 = edge(b.y, H);
    const int x1 = edge(b.x + b.w, W), y1 = edge(b.y + b.h, H);
    if (x1 <= x0 || y1 <= y0) continue;
    any = true;
    for (int y = y0; y < y1; y += 2) {
      const float* row = lum.row(y);
      for (int x = x0; x < x1; x += 2) samples.push_back(row[x]);
    }
  }
  if (!any || samples.size() < 500) return std::nullopt;
  return samples;
}

Image auto_exposure(Image img, const DevelopOptions& o, Metrics& m,
                    const std::optional<std::vector<float>>& subject) {
  const Plane lum = luma(img);
  const bool ceilings = o.hl_ceiling < 0.999;
  std::vector<double> qs{50.0};
  if (ceilings) qs.insert(qs.end(), {o.hl_protect_pct, 98.0});
  const std::vector<double> pct = percentiles(span_of(lum), qs);
  const double med_global = pct[0];

  double med = med_global;
  if (subject) med = (1.0 - o.subject_weight) * med_global + o.subject_weight * median(*subject);
  const double gain_lum = o.target_median / std::max(med, 0.0001);
  double gain_hl = std::numeric_limits<double>::infinity();
  double gain_hl2 = std::numeric_limits<double>::infinity();
  if (ceilings) {
    gain_hl = o.hl_ceiling / std::max(pct[1], 0.0001);
    gain_hl2 = 0.97 / std::max(pct[2], 0.0001);
  }
  const double gain = bound(std::min({gain_lum, gain_hl, gain_hl2}), o.min_gain, o.max_gain);
  m.set("gain", gain);
  m.set("gain_capped_by_hl", gain_hl < gain_lum);
  if (subject) {
    // What the runners changed against metering the whole frame (without the 98th-percentile
    // cap, which only guards against clipping and says nothing about the subject).
    const double gain_global = bound(
        std::min(o.target_median / std::max(med_global, 0.0001), gain_hl), o.min_gain, o.max_gain);
    m.set("subject_ev", round_to(std::log2(gain / std::max(gain_global, 0.000001)), 2));
  }
  if (std::abs(gain - 1.0) < 0.02) return img;

  const float g = static_cast<float>(gain);
  float* p = img.data();
  const std::size_t n = img.size();
  for (std::size_t i = 0; i < n; ++i) p[i] *= g;
  // The adaptive tone curve shapes the highlights itself; a knee here would flatten them twice.
  if (o.adaptive_tone) return img;

  // A knee at or above white would have nothing to compress into.
  const double k = o.highlight_knee;
  if (!(k < 1.0)) return img;
  const double span = 1.0 - k;
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] > k) p[i] = static_cast<float>(k + span * std::tanh((p[i] - k) / span));
  return img;
}

Image auto_levels(Image img, const DevelopOptions& o, Metrics& m) {
  const Plane lum = luma(img);
  const std::array<double, 2> qs{o.black_percentile, o.white_percentile};
  const std::vector<double> pct = percentiles(span_of(lum), qs);
  const double black = std::min(pct[0], o.max_black);
  const double white = std::max(pct[1], o.min_white);
  m.set("black", black);
  m.set("white", white);
  if (white - black < 0.001) return img;
  const float b = static_cast<float>(black), scale = static_cast<float>(1.0 / (white - black));
  float* p = img.data();
  for (std::size_t i = 0, n = img.size(); i < n; ++i) p[i] = (p[i] - b) * scale;
  return img;
}

Image recover_highlights(Image img, const DevelopOptions& o, Metrics& m) {
  if (o.hl_recovery <= 0.001) return img;
  const Plane lum = luma(img);
  const double bright = share_of(span_of(lum), [](float v) { return v > 0.72f; });
  // Nothing below 1 % of bright pixels, the full dose from 15 %.
  const double dose = o.hl_recovery * std::clamp((bright - 0.01) / 0.14, 0.0, 1.0);
  m.set("hl_recovery", round_to(dose, 3));
  if (dose <= 0.001) return img;
  const float gamma = static_cast<float>(1.0 + 1.3 * dose);
  return scale_by_luma(std::move(img), [gamma](float l) {
    if (!(l > 0.62f)) return 1.0f;
    const float shaped = 0.62f + 0.38f * std::pow((l - 0.62f) / 0.38f, gamma);
    return l > 0.0001f ? shaped / std::max(l, 0.000001f) : 1.0f;
  });
}

Image auto_shadow_lift(Image img, const DevelopOptions& o, Metrics& m,
                       const std::optional<std::vector<float>>& subject) {
  const auto dark_in = [](float v) { return v < 0.18f; };
  double dark;
  if (subject) {
    dark = share_of(*subject, dark_in);
  } else {
    const Plane lum = luma(img);
    dark = share_of(span_of(lum), dark_in);
  }
  // Nothing below 4 % of dark pixels, the full dose from 28 %.
  const double dose = o.shadow_lift_max * std::clamp((dark - 0.04) / 0.24, 0.0, 1.0);
  m.set("shadow_lift", round_to(dose, 3));
  if (dose <= 0.001) return img;
  bool any_shadow = false;
  const float* p = img.data();
  for (std::size_t i = 0, n = img.pixel_count(); i < n && !any_shadow; ++i)
    any_shadow = luma_of(p[3 * i], p[3 * i + 1], p[3 * i + 2]) < 0.5f;
  if (!any_shadow) return img;
  const float gamma = static_cast<float>(1.0 / (1.0 + 1.9 * dose));
  return scale_by_luma(std::move(img), [gamma](float l) {
    if (!(l < 0.5f) || !(l > 0.0001f)) return 1.0f;
    const float lifted = 0.5f * std::pow(l / 0.5f, gamma);
    return std::clamp(lifted / std::max(l, 0.000001f), 1.0f, 2.4f);
  });
}

Image s_curve(Image img, double amount) {
  if (amount <= 0) return img;
  const double lo = 1.0 / (1.0 + std::exp(4.0)), hi = 1.0 / (1.0 + std::exp(-4.0));
  const float a = static_cast<float>(amount);
  float* p = img.data();
  for (std::size_t i = 0, n = img.size(); i < n; ++i) {
    const double s = 1.0 / (1.0 + std::exp(-8.0 * (p[i] - 0.5)));
    const float shaped = static_cast<float>((s - lo) / (hi - lo));
    p[i] = p[i] * (1.0f - a) + shaped * a;
  }
  return img;
}

}  // namespace trevane::develop
