// Adaptive tone curve: the targets and their guards, the two-pass table and its application. The
// photo is read twice at full resolution: once for the thumbnail (tone_thumbnail.cpp), once for
// the final lookup and rescaling, in place. Everything in between works on the thumbnail (at most
// 512 x 512) and on 4096-entry tables, in double precision.
#include "develop/adaptive_tone.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "develop/colour.hpp"
#include "develop/fast_math.hpp"
#include "develop/numbers.hpp"
#include "develop/resample.hpp"
#include "develop/scene_key.hpp"
#include "develop/sigmoid.hpp"

namespace trevane::develop {

namespace {

constexpr double SQRT2 = 1.4142135623730951;
constexpr double MINUS_0_7_EV = 0.6155722066724582;  // 2^-0.7
constexpr double MINUS_0_4_EV = 0.757858283255199;   // 2^-0.4

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : 0.5 * (v[mid - 1] + v[mid]);
}

// A patch of the thumbnail: rows [r0, r1), columns [c0, c1), cut generously (one extra row and
// column) so that a small face still yields pixels.
struct Cut {
  int r0, r1, c0, c1;
  std::size_t count() const {
    return r1 > r0 && c1 > c0 ? static_cast<std::size_t>(r1 - r0) * (c1 - c0) : 0;
  }
};

int truncated_index(double v, int size) {
  const double t = std::trunc(v * size);
  return static_cast<int>(std::clamp(t, -1.0, static_cast<double>(size)));
}

Cut thumb_cut(const Box& b, int tw, int th) {
  return {std::max(0, truncated_index(b.y, th)), std::min(th, truncated_index(b.y + b.h, th) + 1),
          std::max(0, truncated_index(b.x, tw)), std::min(tw, truncated_index(b.x + b.w, tw) + 1)};
}

std::vector<float> patch(const ToneThumbnail& t, const Cut& c) {
  std::vector<float> v;
  v.reserve(c.count());
  for (int y = c.r0; y < c.r1; ++y)
    for (int x = c.c0; x < c.c1; ++x) v.push_back(t.lum[static_cast<std::size_t>(y) * t.width + x]);
  return v;
}

// Median of the largest face's patch; absent when that face is under 0.003 of the frame or its
// patch has 30 pixels or fewer.
std::optional<double> face_patch_median(const ToneThumbnail& t, const std::vector<Box>& faces) {
  if (faces.empty()) return std::nullopt;
  const Box* face = &faces.front();
  for (const Box& f : faces)
    if (f.w * f.h > face->w * face->h) face = &f;
  if (face->w * face->h < 0.003) return std::nullopt;
  const Cut c = thumb_cut(*face, t.width, t.height);
  if (c.count() <= 30) return std::nullopt;
  return median(patch(t, c));
}

// The runners' thumbnail level: from the person mask when it covers more than 100 pixels,
// otherwise the median of the medians of the boxes' central parts.
std::optional<double> subject_level(const ToneThumbnail& t, const std::vector<Box>& boxes) {
  if (!t.mask.empty()) {
    std::vector<float> v;
    for (std::size_t i = 0; i < t.mask.size(); ++i)
      if (t.mask[i] > 0.5f) v.push_back(t.lum[i]);
    if (v.size() > 100) return median(v);
  }
  std::vector<double> medians;
  for (const Box& b : boxes) {
    const Box centre{b.x + 0.125 * b.w, b.y + 0.125 * b.h, 0.75 * b.w, 0.75 * b.h};
    const Cut c = thumb_cut(centre, t.width, t.height);
    if (c.count() > 30) medians.push_back(median(patch(t, c)));
  }
  if (medians.empty()) return std::nullopt;
  return median_of(std::move(medians));
}

// --- The curve ---------------------------------------------------------------------------------

inline int grid_index(float v) {
  float t = v * static_cast<float>(TONE_TABLE_SIZE - 1);
  t = t > 0.0f ? t : 0.0f;  // also a NaN
  t = t < static_cast<float>(TONE_TABLE_SIZE - 1) ? t : static_cast<float>(TONE_TABLE_SIZE - 1);
  return static_cast<int>(t);
}

const std::vector<double>& tone_grid() {
  static const std::vector<double> grid = [] {
    std::vector<double> g(TONE_TABLE_SIZE);
    for (int i = 0; i < TONE_TABLE_SIZE; ++i) g[i] = i / static_cast<double>(TONE_TABLE_SIZE - 1);
    return g;
  }();
  return grid;
}

// Two composed passes: the second measures the thumbnail through the first curve and corrects
// what is left towards the same targets, so the result converges on them. Then the shoulder.
std::vector<float> two_pass_table(const ToneThumbnail& t, const ToneTargets& targets, Metrics& m) {
  const std::vector<double> t1 = tone_table(targets.q1, targets.tgt1);
  std::vector<double> thumb2(t.lum.size());
  for (std::size_t i = 0; i < thumb2.size(); ++i) thumb2[i] = t1[grid_index(t.lum[i])];
  const ToneAnchors q2 = tone_anchors(thumb2, t.weight);
  ToneAnchors tgt2;
  for (int i = 0; i < TONE_ANCHORS; ++i)
    tgt2[i] = std::clamp(q2[i] + 0.7 * (targets.tgt[i] - q2[i]), 0.0, 1.0);
  running_max(tgt2);
  const std::vector<double> t2 = tone_table(q2, tgt2);

  const auto& grid = tone_grid();
  std::vector<float> table(TONE_TABLE_SIZE);
  bool above = false;
  for (int i = 0; i < TONE_TABLE_SIZE; ++i) {
    table[i] = static_cast<float>(interp(t1[i], grid, t2));
    above = above || table[i] > targets.shoulder;
  }
  if (above) {
    std::size_t bright = 0;
    for (const double v : thumb2) bright += v > 0.9 ? 1 : 0;
    const double k_sh = tone_shoulder_strength(static_cast<double>(bright) / thumb2.size());
    for (float& e : table) e = static_cast<float>(tone_shoulder(e, k_sh, targets.shoulder));
    m.set("tone_shoulder", round_to(k_sh, 2));
  }
  return table;
}

// The table applied to luma at full resolution, in place, four pixels at a time: colours rescaled
// with a bounded gain, returned softly into gamut, lifted pixels slightly desaturated (no neon),
// near-white ones too. The three pulls towards the new luma compose into one factor.
TREVANE_SIMD_CLONES void apply_tone_table(Image& img, const std::vector<float>& table) {
  using fast::splat;
  using fast::v4f;
  using fast::vclamp;
  using fast::vmax;
  const int W = img.width();
  const float* t = table.data();
  for (int y = 0; y < img.height(); ++y) {
    float* row = img.row(y);
    for (int x = 0; x < W; x += 4) {
      const int n = std::min(4, W - x);
      v4f r, g, b;
      fast::load_rgb(row + 3 * x, n, r, g, b);
      const v4f l = luma_of(r, g, b);
      const v4f at = vclamp(l * static_cast<float>(TONE_TABLE_SIZE - 1), 0.0f,
                            static_cast<float>(TONE_TABLE_SIZE - 1));
      const fast::v4i idx = __builtin_convertvector(at, fast::v4i);
      const v4f nv = {t[idx[0]], t[idx[1]], t[idx[2]], t[idx[3]]};
      const v4f ratio = vclamp(nv / vmax(l, splat(0.0004f)), 0.25f, 4.0f);
      // Black has no colour to scale: an offset keeps the curve's lift without dividing by ~0.
      const auto dark = l < 0.0004f;
      const v4f add = nv - l;
      r = dark ? r + add : r * ratio;
      g = dark ? g + add : g * ratio;
      b = dark ? b + add : b * ratio;
      const v4f mx = vmax(r, vmax(g, b));
      const v4f gamut = vclamp((1.0f - nv) / vmax(mx - nv, splat(0.0001f)), 0.0f, 1.0f);
      const v4f neon = 1.0f / (1.0f + 0.18f * vmax(ratio - 1.0f, splat(0.0f)));
      const v4f hw = vclamp((nv - 0.9f) * (1.0f / 0.09f), 0.0f, 1.0f);
      const v4f keep = (mx > 1.0f ? gamut : splat(1.0f)) * neon *
                       (1.0f - 0.35f * (hw * hw * (3.0f - 2.0f * hw)));
      fast::store_rgb(row + 3 * x, n, vclamp(nv + (r - nv) * keep, 0.0f, 1.0f),
                      vclamp(nv + (g - nv) * keep, 0.0f, 1.0f),
                      vclamp(nv + (b - nv) * keep, 0.0f, 1.0f));
    }
  }
}

}  // namespace

std::vector<double> monotone_curve(std::span<const double> xs, std::span<const double> ys,
                                   std::span<const double> x) {
  const std::size_t n = xs.size();
  std::vector<double> out(x.size());
  if (n == 0) return out;
  if (n == 1) {
    std::fill(out.begin(), out.end(), ys[0]);
    return out;
  }
  std::vector<double> h(n - 1), d(n - 1), m(n);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    h[i] = xs[i + 1] - xs[i];
    d[i] = (ys[i + 1] - ys[i]) / h[i];
  }
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double w1 = 2 * h[i] + h[i - 1], w2 = h[i] + 2 * h[i - 1];
    m[i] = (w1 + w2) / (w1 / std::max(d[i - 1], 1e-12) + w2 / std::max(d[i], 1e-12));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double dm = i == 0 ? d[0] : i == n - 1 ? d[n - 2] : std::min(d[i - 1], d[i]);
    m[i] = std::min(std::max(m[i], 0.0), 3.0 * dm);
  }
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double v = std::clamp(x[k], xs[0], xs[n - 1]);
    const auto below = std::lower_bound(xs.begin(), xs.end(), v) - xs.begin();
    const auto j = static_cast<std::size_t>(
        std::clamp<std::ptrdiff_t>(below - 1, 0, static_cast<std::ptrdiff_t>(n) - 2));
    const double t = (v - xs[j]) / h[j], u = 1.0 - t;
    out[k] = (1 + 2 * t) * u * u * ys[j] + t * u * u * h[j] * m[j] +
             t * t * (3 - 2 * t) * ys[j + 1] + t * t * (t - 1) * h[j] * m[j + 1];
  }
  return out;
}

std::vector<double> tone_table(std::span<const double> q, std::span<const double> tgt) {
  const std::size_t last = q.size() - 1;
  const double y_top = std::min(1.0, tgt[last] + 1.2 * std::max(0.0, 1.0 - q[last]));
  std::vector<double> xs{0.0}, ys{0.0};
  for (std::size_t i = 0; i < last; ++i) {
    const double gap = q[i] > 0.9 ? 0.008 : 0.02;
    if (q[i] - xs.back() < gap || q[i] > 0.985) continue;
    xs.push_back(q[i]);
    ys.push_back(tgt[i]);
  }
  xs.push_back(1.0);
  ys.push_back(y_top);
  // Slopes between 0.3 and 3.5: no flat posterised stretch, no violent lift.
  for (std::size_t i = 1; i < xs.size(); ++i) {
    const double dx = xs[i] - xs[i - 1];
    ys[i] = std::clamp(ys[i], ys[i - 1] + 0.3 * dx, ys[i - 1] + 3.5 * dx);
  }
  for (std::size_t i = xs.size() - 1; i-- > 0;) {
    const double dx = xs[i + 1] - xs[i];
    ys[i] = std::clamp(ys[i], ys[i + 1] - 3.5 * dx, ys[i + 1] - 0.3 * dx);
  }
  running_max(ys);
  for (double& y : ys) y = std::clamp(y, 0.0, 1.0);

  const auto& grid = tone_grid();
  std::vector<double> table = monotone_curve(xs, ys, grid);
  if (!std::all_of(table.begin(), table.end(), [](double v) { return std::isfinite(v); }))
    return grid;
  for (double& v : table) v = std::clamp(v, 0.0, 1.0);
  running_max(table);
  return table;
}

double tone_night_factor(const ToneAnchors& q, std::optional<double> scene_bv) {
  const double k_hist =
      0.25 + 0.75 * smoothstep(std::min((q[I_P75] - 0.28) / 0.2, (q[I_MED] - 0.1) / 0.1));
  if (!scene_bv) return k_hist;
  return k_hist + (1.0 - k_hist) * smoothstep(*scene_bv / 3.0);
}

double tone_shoulder_strength(double bright_share) {
  return 2.0 * (0.55 + 3.0 * std::clamp(bright_share - 0.01, 0.0, 0.25));
}

double tone_shoulder(double entry, double k_sh, double start) {
  if (!(entry > start)) return entry;
  const double tt = (entry - start) / (1.0 - start);
  return start + (1.0 - start) * tt / (1.0 + k_sh * (1.0 - tt));
}

ToneAnchors keyed_tone_targets(double key_ev, const ToneAnchors& q, double camera_hold) {
  ToneAnchors A = TONE_TARGETS;
  if (key_ev == 0.0) return A;
  // A bright scene keeps its shadow targets where its shadows are dark (a skier's clothes stay
  // dark on the snow) and never pulls down the ones that already lie on the snow; a dark scene
  // takes its shadows down with it.
  if (key_ev > 0.0)
    for (int i = I_P5; i <= I_P10; ++i) A[i] = std::max(A[i], q[i]);
  for (int i = key_ev > 0.0 ? I_P10 + 1 : I_P5; i <= I_P95; ++i)
    A[i] = keyed_level(A[i], key_ev, 0.9 - 0.01 * (I_P95 - i));
  // A clearly bright scene is not darkened by the curve either: its mid-tones and highlights
  // stay where the exposure put them when the keyed targets, held under their ceilings, would
  // pull them down (a beach whose sand already sits near white would otherwise lose a tenth of
  // its brightness). The hold grows with the key, so a scene barely high-key is treated almost
  // as a normal one.
  if (key_ev > 0.0) {
    const double hold = std::max(smoothstep(key_ev / 1.2), camera_hold);
    for (int i = I_P10 + 1; i <= I_P95; ++i) {
      const double kept = std::min(q[i], 0.9 - 0.01 * (I_P95 - i));
      if (kept > A[i]) A[i] += hold * (kept - A[i]);
    }
  }
  for (int i = 1; i < TONE_ANCHORS; ++i) A[i] = std::max(A[i], A[i - 1]);
  return A;
}

ToneTargets tone_targets(const ToneMeasures& in, Metrics& m) {
  const ToneAnchors& q = in.q;
  ToneAnchors s = TONE_STRENGTH, A = keyed_tone_targets(in.key_ev, q, in.camera_hold);
  ToneTargets out;

  // Night: a dark histogram is a mood, unless the exposure data says the scene was bright.
  const double k = tone_night_factor(q, in.scene_bv);
  out.k = k;
  for (double& v : s) v *= k;
  // Fog keeps its veil.
  if (in.range < 0.45) {
    const double f = (in.range / 0.45) * (in.range / 0.45);
    for (double& v : s) v *= f;
  }
  // A dense top of the histogram (white bibs and shirts) is not pushed into grey.
  if (q[9] - q[I_P90] < 0.12) {
    s[I_P90] = std::min(s[I_P90], 0.2);
    s[I_P95] = std::min(s[I_P95], 0.2);
    A[I_P90] = std::max(A[I_P90], std::min(0.85, q[I_P90]));
    A[I_P95] = std::max(A[I_P95], std::min(0.9, q[I_P95]));
  }
  if (in.sunset) {
    s[3] *= 0.5;
    s[I_MED] *= 0.5;
    s[I_P75] *= 0.5;
    m.set("tone_sunset", true);
  }

  out.strength = s;
  out.aim = A;
  if (in.key_ev > 0.0) out.shoulder = keyed_level(TONE_SHOULDER, in.key_ev, 0.92);
  ToneAnchors tgt;
  for (int i = 0; i < TONE_ANCHORS; ++i) tgt[i] = q[i] + s[i] * (A[i] - q[i]);

  // Shadows are lifted by a bounded number of stops, fewer when they hold little.
  const double p5 = q[I_P5];
  const std::array<double, 2> p5_at{0.03, 0.045};
  const double cap_ev = interp(p5, p5_at, std::array<double, 2>{0.9, 1.9});
  tgt[I_P5] = std::min(tgt[I_P5], p5 * std::pow(2.0, cap_ev));
  tgt[I_P10] = std::min(tgt[I_P10], q[I_P10] * std::pow(2.0, cap_ev + 0.5));
  const double a0 = interp(p5, p5_at, std::array<double, 2>{0.02, 0.06});
  tgt[0] = std::max(tgt[0], q[0] + s[0] * (a0 - q[0]));

  if (in.face_median) {
    const double fmed = *in.face_median;
    const double fout = interp(fmed, q, tgt);
    int i = 0;
    for (int j = 1; j < TONE_ANCHORS; ++j)
      if (std::abs(q[j] - fmed) < std::abs(q[i] - fmed)) i = j;
    if (fout < 0.3) {
      const double lift = std::pow(std::min(SQRT2, 0.32 / std::max(fout, 0.001)), 0.4);
      tgt[i] = std::max(tgt[i], std::min(tgt[i] * lift, q[i] * SQRT2));
    } else if (fout > 0.8) {
      tgt[i] *= MINUS_0_4_EV;
    }
    m.set("tone_face_med", round_to(fmed, 3));
    m.set("tone_face_out", round_to(fout, 3));
  }

  const double allow_up = 0.8 + 0.8 * k;
  tgt[I_MED] =
      std::min(std::max(tgt[I_MED], q[I_MED] * MINUS_0_7_EV), q[I_MED] * std::pow(2.0, allow_up));

  // The output range may not grow past 1.6 times the input range.
  const double rng_out = tgt[9] - tgt[0];
  if (in.range > 0.0001 && rng_out > 1.6 * in.range) {
    double c = 0.0;
    for (const double v : tgt) c += v;
    c /= TONE_ANCHORS;
    const double f = 1.6 * in.range / rng_out;
    for (double& v : tgt) v = c + (v - c) * f;
  }
  tgt[0] = std::max(tgt[0], in.range < 0.45 ? 0.5 * q[0] : 0.0);
  for (double& v : tgt) v = std::clamp(v, 0.0, 1.0);
  running_max(tgt);
  out.tgt = tgt;
  out.q1.assign(q.begin(), q.end());
  out.tgt1.assign(tgt.begin(), tgt.end());

  // Safety net: runners the curve would leave unreadably dark are lifted a little.
  if (in.has_subject && in.subject_level) {
    const double q_subj = *in.subject_level;
    const double s_out = interp(q_subj, q, tgt);
    const double med_out = tgt[I_MED];
    if (q_subj > 0.03 && q_subj < 0.55 && s_out < 0.17 && med_out - s_out >= 0.13) {
      const auto ins = static_cast<std::size_t>(
          std::find_if(q.begin(), q.end(), [&](double v) { return v >= q_subj; }) - q.begin());
      const double ceil_next = ins < TONE_ANCHORS ? tgt[ins] - 0.01 : 1.0;
      const double t_subj =
          std::max(s_out, std::min({0.24, s_out * std::pow(2.0, 0.9 * k), s_out + 0.1, ceil_next}));
      m.set("tone_subject", round_to(q_subj, 3));
      m.set("tone_subject_out", round_to(t_subj, 3));
      out.q1.insert(out.q1.begin() + static_cast<std::ptrdiff_t>(ins), q_subj);
      out.tgt1.insert(out.tgt1.begin() + static_cast<std::ptrdiff_t>(ins), t_subj);
      running_max(out.tgt1);
    }
  }
  return out;
}

Image adaptive_tone(Image img, Metrics& m, const std::vector<Box>& subject_boxes,
                    const std::vector<Box>& face_boxes, std::optional<double> scene_bv,
                    const Plane* subject_mask, double key_ev, double camera_hold) {
  if (img.empty()) return img;
  const ToneThumbnail t = tone_thumbnail(img, subject_mask);
  const std::vector<double> thumb(t.lum.begin(), t.lum.end());

  ToneMeasures in;
  ToneAnchors plain;
  in.q = tone_anchors(thumb, t.weight, &plain);
  in.range = plain[9] - plain[0];
  // A photo small enough to be its own thumbnail is tested as it is, unclipped.
  in.sunset = is_sunset(t.colour.empty() ? img : t.colour);
  in.face_median = face_patch_median(t, face_boxes);
  in.has_subject = !subject_boxes.empty() || !t.mask.empty();
  in.subject_level = subject_level(t, subject_boxes);
  in.scene_bv = scene_bv;
  in.key_ev = key_ev;
  in.camera_hold = camera_hold;

  const ToneTargets targets = tone_targets(in, m);
  const std::vector<float> table = two_pass_table(t, targets, m);

  m.set("tone_k", round_to(targets.k, 2));
  if (scene_bv) m.set("tone_bv", round_to(*scene_bv, 1));
  m.set(
      "tone_mid_ev",
      round_to(std::log2(std::max(targets.tgt[I_MED], 0.0001) / std::max(in.q[I_MED], 0.0001)), 2));
  apply_tone_table(img, table);
  return img;
}

}  // namespace trevane::develop
