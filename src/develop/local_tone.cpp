// Local tone mapping and highlight roll-off. Both start with one pass that counts the near-white
// pixels (and gathers the guided filter's working plane), then stream over rows: luma, guided
// bases, and for the tone mapping the texture mask's two window means, each stage a few rows
// behind the one before, so nothing full-size is ever allocated. The per-pixel steps run on four
// pixels at once; the last one applies a per-pixel gain and offset to all three channels.
#include "develop/local_tone.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "develop/colour.hpp"
#include "develop/fast_math.hpp"
#include "develop/guided_filter.hpp"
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

  const GuidedCoefficients g = guided_coefficients(survey.plane, plan, 0.006);
  GuidedBaseRows bases(g, W, H);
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
  const GuidedCoefficients fine =
      guided_coefficients(survey.plane, guided_plan(W, H, radii.fine), 0.0015);
  const GuidedCoefficients medium =
      guided_coefficients(survey.plane, guided_plan(W, H, radii.medium), 0.004);
  const GuidedCoefficients large =
      guided_coefficients(survey.plane, guided_plan(W, H, radii.large), 0.01);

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
  GuidedBaseRows fine_rows(fine, W, H), medium_rows(medium, W, H), large_rows(large, W, H);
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
