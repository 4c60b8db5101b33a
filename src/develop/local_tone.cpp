// Local tone mapping and highlight roll-off. Both start with one pass that counts the near-white
// pixels (and gathers the guided filter's working plane). The roll-off then streams over rows:
// luma, guided base, a per-pixel gain. The tone mapping works out everything that varies slowly
// (its three bases' coefficients, the texture mask, the highlight weight) on the working plane
// and folds it into two fields, so that at full resolution each pixel's new luma is
// alpha x luma + beta, one row at a time; nothing full-size is ever allocated. The per-pixel
// steps run on four pixels at once; the last one applies a per-pixel gain and offset to all three
// channels.
#include "develop/local_tone.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "develop/colour.hpp"
#include "develop/fast_math.hpp"
#include "develop/guided_filter.hpp"
#include "develop/numbers.hpp"
#include "develop/parallel.hpp"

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
// filter's working plane for `step`. With `working_rows_only` the share is counted on the working
// plane's rows alone (every step-th row, every column), and no other row is read: on a large
// photo that is still over a million pixels, and the dose it sets moves by well under 1 %.
struct LumaSurvey {
  double share = 0.0;
  WorkingPlane plane;
};

LumaSurvey survey_luma(const Image& img, float threshold, int step, bool working_rows_only) {
  const int W = img.width(), H = img.height();
  LumaSurvey s;
  s.plane.width = (W + step - 1) / step;
  s.plane.height = (H + step - 1) / step;
  s.plane.I.resize(static_cast<std::size_t>(s.plane.width) * s.plane.height);
  std::vector<float> row(fast::padded_width(W));
  std::size_t above = 0, counted = 0;
  for (int y = 0; y < H; ++y) {
    const bool working = y % step == 0;
    if (working_rows_only && !working) continue;
    luma_row(img.row(y), W, row.data());
    for (int x = 0; x < W; ++x) above += row[x] > threshold ? 1 : 0;
    counted += static_cast<std::size_t>(W);
    if (working) {
      double* dst = s.plane.I.data() + static_cast<std::size_t>(y / step) * s.plane.width;
      for (int x = 0; x < s.plane.width; ++x) dst[x] = row[static_cast<std::size_t>(x) * step];
    }
  }
  s.share = counted == 0 ? 0.0 : static_cast<double>(above) / static_cast<double>(counted);
  return s;
}

// The local tone mapping's dosage, shared by the working-plane fields and the last step.
struct LocalToneParams {
  float eff, pivot, inv_span, ceiling;
};

inline float smooth1(float x) {
  x = clampf(x, 0.0f, 1.0f);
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

// Window means over clipped (2r + 1)^2 windows of a working-plane field.
std::vector<float> window_mean(const std::vector<float>& field, int w, int h, int r) {
  Plane plane(w, h);
  std::copy(field.begin(), field.end(), plane.data());
  const Plane sums = box_filter_sum(plane, r);
  std::vector<float> out(field.size());
  for (int y = 0; y < h; ++y) {
    const int ny = std::min(y + r, h - 1) - std::max(y - r, 0) + 1;
    for (int x = 0; x < w; ++x) {
      const int nx = std::min(x + r, w - 1) - std::max(x - r, 0) + 1;
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      out[i] = sums.data()[i] / static_cast<float>(nx * ny);
    }
  }
  return out;
}

// On the working plane, with f, m and B the fine, medium and large bases (each a l + b) and g the
// texture-gated highlight weight, the new luma is
//   nl = B' - B + l + e ((0.1 + 1.55 g)(l - f) + (0.06 + 1.25 g)(f - m)),
// B' the compressed large base (B in detail-only mode). Without B' - B, written out in l, it is
// alpha l + beta; alpha and beta vary as slowly as the bases' coefficients and the mask, so they
// are brought to full resolution as a guided base's coefficients are. B' - B follows the large
// base's edges and is added at full resolution. The chroma boost 1 + 0.22 e hl rides in a
// second pair (a = 0, b = the boost).
struct LocalToneFields {
  GuidedCoefficients luma, chroma;
  std::vector<char> boosted;  // per working row: any chroma boost at all
};

LocalToneFields local_tone_fields(const WorkingPlane& plane, const GuidedCoefficients& fine,
                                  const GuidedCoefficients& medium, const GuidedCoefficients& large,
                                  int texture_radius, const LocalToneParams& p) {
  const int w = plane.width, h = plane.height;
  const std::size_t n = plane.I.size();
  std::vector<float> texture(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float l = static_cast<float>(plane.I[i]);
    const float f = fine.a[i] * l + fine.b[i], md = medium.a[i] * l + medium.b[i];
    texture[i] = std::abs(l - f) + std::abs(f - md);
  }
  std::vector<float> soft = window_mean(texture, w, h, texture_radius);
  for (float& v : soft) v = smooth1(v * (1.0f / 0.012f));
  const std::vector<float> mask = window_mean(soft, w, h, texture_radius);

  LocalToneFields out;
  for (GuidedCoefficients* g : {&out.luma, &out.chroma}) {
    g->step = fine.step;
    g->width = w;
    g->height = h;
    g->a.resize(n);
    g->b.resize(n);
  }
  const float e = p.eff;
  for (std::size_t i = 0; i < n; ++i) {
    const float l = static_cast<float>(plane.I[i]);
    const float base = large.a[i] * l + large.b[i];
    const float t = (base - p.pivot) * p.inv_span;
    const float hl = smooth1(t);
    // Detail is boosted only in textured highlights, and fades out on bases near white.
    const float gated = hl * mask[i] * (1.0f - smooth1((base - 0.9f) * (1.0f / 0.06f)));
    const float A = 0.1f + 1.55f * gated, B = 0.06f + 1.25f * gated;
    out.luma.a[i] = 1.0f + e * A - e * (A - B) * fine.a[i] - e * B * medium.a[i];
    out.luma.b[i] = -e * (A - B) * fine.b[i] - e * B * medium.b[i];
    out.chroma.a[i] = 0.0f;
    out.chroma.b[i] = 1.0f + e * 0.22f * hl;
  }
  out.boosted.assign(static_cast<std::size_t>(h), 0);
  for (std::size_t i = 0; i < n; ++i)
    if (out.chroma.b[i] != 1.0f) out.boosted[i / static_cast<std::size_t>(w)] = 1;
  return out;
}

// For one padded row, from its luma, new luma and chroma boost c: the gain and offset that give
// each channel v the value lo + (v r - lo) c, with r the new luma over the old and lo = r l the
// new luma.
TREVANE_SIMD_CLONES void local_tone_gains(int W, const float* l, const float* new_luma,
                                          const float* chroma, float* gain, float* offset) {
  for (int x = 0; x < W; x += 4) {
    const v4f lum = fast::load(l + x);
    const v4f nl = vclamp(fast::load(new_luma + x), 0.0f, 1.3f);
    v4f r = vclamp(nl / vmax(lum, splat(0.000001f)), 0.5f, 1.15f);
    r = lum > 0.0001f ? r : splat(1.0f);
    const v4f c = fast::load(chroma + x);
    fast::store(gain + x, r * c);
    fast::store(offset + x, r * lum * (1.0f - c));
  }
}

// `finish` over every row, for a photo the correction leaves as it is.
Image finished(Image img, PixelStep finish) {
  if (!finish) return img;
  const int W = img.width();
  parallel_rows(img.height(), W, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) finish(img.row(y), static_cast<std::size_t>(W));
  });
  return img;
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
  const LumaSurvey survey = survey_luma(img, 0.9f, plan.step, false);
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

Image local_tonemap_highlights(Image img, double amount, Metrics& m, bool detail_only,
                               PixelStep finish) {
  if (amount <= 0.001) {
    m.set("local_tonemap", 0.0);
    return finished(std::move(img), finish);
  }
  const int W = img.width(), H = img.height();
  const LocalToneRadii radii = local_tonemap_radii(W, H);
  const LumaSurvey survey = survey_luma(img, 0.88f, guided_plan(W, H, radii.fine).step, true);
  // From 0.4 % to 6 % of near-white pixels; nothing at all below 0.4 %.
  const double severity = std::clamp((survey.share - 0.004) / 0.055999999999999994, 0.0, 1.0);
  const double eff = severity <= 0.000001 ? 0.0 : amount * (0.35 + 0.65 * severity);
  m.set("local_tonemap", round_to(eff, 3));
  if (eff <= 0.01 || img.empty()) return finished(std::move(img), finish);

  // Three bases each guided on the luma itself, not cascaded, so fine detail is not lost. The
  // three share one working plane (the step depends on the photo's size only).
  const GuidedPlan fine_plan = guided_plan(W, H, radii.fine);
  const GuidedCoefficients fine = guided_coefficients(survey.plane, fine_plan, 0.0015);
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
  const int texture_radius = std::max(1, radii.texture / fine_plan.step);
  const LocalToneFields fields =
      local_tone_fields(survey.plane, fine, medium, large, texture_radius, p);

  // Bands of rows go to the pixel threads, each with its own interpolators: a row's result does
  // not depend on which band it falls in.
  const int step = fields.luma.step, working_rows = fields.luma.height;
  auto boosted_near = [&](int y) {
    const int centre = y / step;
    for (int sy = std::max(0, centre - 1); sy <= std::min(working_rows - 1, centre + 1); ++sy)
      if (fields.boosted[static_cast<std::size_t>(sy)]) return true;
    return false;
  };
  parallel_rows(H, W, [&](int y0, int y1) {
    const std::size_t w = fast::padded_width(W);
    std::vector<float> lum(w), new_luma(w), chroma(w), base(w), gain(w), offset(w);
    GuidedBaseRows luma_rows(fields.luma, W, H), chroma_rows(fields.chroma, W, H);
    GuidedBaseRows large_rows(large, W, H);
    for (int y = y0; y < y1; ++y) {
      float* px = img.row(y);
      luma_row(px, W, lum.data());
      luma_rows.row(y, lum.data(), new_luma.data());
      if (boosted_near(y))
        chroma_rows.row(y, lum.data(), chroma.data());
      else
        std::fill(chroma.begin(), chroma.end(), 1.0f);
      if (!detail_only) {
        large_rows.row(y, lum.data(), base.data());
        for (int x = 0; x < W; ++x)
          if (base[x] > p.pivot)
            new_luma[x] += p.pivot +
                           (p.ceiling - p.pivot) * compress((base[x] - p.pivot) * p.inv_span) -
                           base[x];
      }
      local_tone_gains(W, lum.data(), new_luma.data(), chroma.data(), gain.data(), offset.data());
      apply_gain_offset(px, W, gain.data(), offset.data());
      if (finish) finish(px, static_cast<std::size_t>(W));
    }
  });
  return img;
}

}  // namespace trevane::develop
