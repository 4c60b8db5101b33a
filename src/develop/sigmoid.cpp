// Sigmoid tone engine. The per-pixel work runs on a 3000 px photo for every image and every
// preview, so it runs on blocks of pixels kept in L1, in three vector passes small enough for the
// registers (decoding, colour, encoding). The decoding and encoding powers come from polynomials
// on each float's mantissa and the film curve from a table sampled from its exact formula (errors
// near 1e-7 to 3e-7, far under one 8-bit step). The exact formulas remain for the scalar entry
// points, which the tests hold the vector loop to.
#include "develop/sigmoid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "develop/colour.hpp"
#include "develop/fast_math.hpp"
#include "develop/numbers.hpp"
#include "develop/parallel.hpp"
#include "develop/scene_key.hpp"

namespace trevane::develop {

namespace {

using Mat3 = std::array<float, 9>;

constexpr Mat3 SRGB_TO_2020 = {0.627404f, 0.329283f, 0.043313f, 0.069097f, 0.91954f,
                               0.011362f, 0.016391f, 0.088013f, 0.895595f};

constexpr Mat3 invert(const Mat3& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
               i = m[8];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  const double inv[9] = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                         (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                         (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
  Mat3 out{};
  for (int k = 0; k < 9; ++k) out[k] = static_cast<float>(inv[k]);
  return out;
}

// Inverted when the program is compiled, so the vector loop reads its entries as constants.
constexpr Mat3 M2020_TO_SRGB = invert(SRGB_TO_2020);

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

std::map<double, SigmoidParams>& params_cache() {
  static std::map<double, SigmoidParams> cache;
  return cache;
}

using fast::vmax;
using fast::vmin;

// Decoding the BT.709 curve: the linear toe below 0.081, above it ((x + 0.099) / 1.099)^2.222
// as (x + 0.099)^2.222 from its octaves, the division folded into their factors (within 3e-7 of
// the formula).
using Bt709Power = fast::OctavePower<4>;
const Bt709Power& bt709_power() {
  static const Bt709Power power(2.222, std::pow(1.099, -2.222), -3, 0);
  return power;
}

template <class V>
TREVANE_VECTOR_INLINE V bt709_decode(V x, const Bt709Power& power) {
  const V toe = x * (1.0f / 4.5f);
  // Every lane is evaluated: the toe's lanes take the power of 0.081 and drop it.
  return x < 0.081f ? toe : power(vmax(x, V{} + 0.081f) + 0.099f);
}

// sRGB encoding: the linear part below 0.0031308, above it 1.055 x^(1/2.4) - 0.055 (within 3e-7).
using SrgbPower = fast::OctavePower<10>;
const SrgbPower& srgb_power() {
  static const SrgbPower power(1.0 / 2.4, 1.055, -9, 0);
  return power;
}

template <class V>
TREVANE_VECTOR_INLINE V srgb_encode(V x, const SrgbPower& power) {
  x = vmin(vmax(x, V{}), V{} + 1.0f);
  return x <= 0.0031308f ? 12.92f * x : power(vmax(x, V{} + 0.0031308f)) - 0.055f;
}

// The film curve sampled from its exact formula over the scene values a photo reaches (within
// 7e-7 for contrasts up to 2.2 with skew); below 2^-24 it is flat to 1e-8, and above 64, which only
// extreme gains reach, the formula runs instead.
//
// A table is 15,000 exact evaluations (0.4 ms), and the same curve serves every photo of a run,
// every band of a photo's threads and every redraw of the preview: the last few built are kept,
// under a lock, the oldest giving way (a contrast slider's sweep makes a new one per step).
std::shared_ptr<const fast::OctaveTable> curve_table(const SigmoidParams& p) {
  constexpr std::size_t KEPT = 8;
  static std::mutex mutex;
  static std::deque<std::pair<SigmoidParams, std::shared_ptr<const fast::OctaveTable>>> kept;
  auto same = [&p](const SigmoidParams& q) {
    return q.white == p.white && q.paper_exp == p.paper_exp && q.film_fog == p.film_fog &&
           q.film_power == p.film_power && q.paper_power == p.paper_power;
  };
  {
    std::lock_guard lock(mutex);
    for (const auto& [params, table] : kept)
      if (same(params)) return table;
  }
  // Built outside the lock: two threads racing on one curve keep equal tables.
  auto table = std::make_shared<const fast::OctaveTable>(
      [&p](double v) { return curve_exact(v, p); }, -24, 6, 9);
  std::lock_guard lock(mutex);
  kept.emplace_back(p, table);
  if (kept.size() > KEPT) kept.pop_front();
  return table;
}

// The formula in single precision, for the values above the table.
struct CurveFormula {
  float fog, power, paper, white, paper_power;
  bool has_paper_power;

  explicit CurveFormula(const SigmoidParams& p)
      : fog(static_cast<float>(p.film_fog)),
        power(static_cast<float>(p.film_power)),
        paper(static_cast<float>(p.paper_exp)),
        white(static_cast<float>(p.white)),
        paper_power(static_cast<float>(p.paper_power)),
        has_paper_power(std::abs(p.paper_power - 1.0) > 1e-9) {}

  template <class V>
  [[gnu::always_inline]] V operator()(V u) const {
    const V film = fast::pow(fog + u, power);
    V ratio = film / (paper + film);
    if (has_paper_power) ratio = fast::pow(vmax(ratio, V{} + 1e-30f), paper_power);
    return white * ratio;
  }
};

// The curve as the colour pass reads it, held by value (see OctaveTable::Reader).
struct Curve {
  fast::OctaveTable::Reader table;
  CurveFormula formula;

  template <class V>
  [[gnu::always_inline]] V operator()(V v) const {
    const V u = vmax(v, V{});
    const V y = table(vmin(vmax(u, V{} + table.lo), V{} + table.hi));
    const auto high = u > table.hi;
    return fast::any(high) ? (high ? formula(u) : y) : y;
  }

  // Three values in order (hi >= mid >= lo): only the largest can pass the table's top, and
  // below it the flat foot of the table stands in for the clamp at zero.
  template <class V>
  [[gnu::always_inline]] void sorted(V hi, V mid, V lo, V& y_hi, V& y_mid, V& y_lo) const {
    if (fast::any(hi > table.hi)) {
      y_hi = (*this)(hi), y_mid = (*this)(mid), y_lo = (*this)(lo);
      return;
    }
    const V foot = V{} + table.lo;
    y_hi = table(vmax(hi, foot));
    y_mid = table(vmax(mid, foot));
    y_lo = table(vmax(lo, foot));
  }
};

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

// Pixels per block: the block's values (3 KB) stay in L1 between the three passes below, each
// of which keeps its own working set within the sixteen vector registers.
constexpr std::size_t BLOCK = 256;

template <class V>
constexpr std::size_t lanes = static_cast<std::size_t>(fast::lanes_of<V>::count);

// The first `count` floats at `p` and zeros after them (the end of the photo).
template <class V>
TREVANE_VECTOR_INLINE V load_tail(const float* p, std::size_t count) {
  V v{};
  std::memcpy(&v, p, count * sizeof(float));
  return v;
}

// Decoding and gain on the interleaved values: every channel takes the same curve, so there is
// nothing to split yet. Writes `padded` values, those past `count` decoded from zero.
template <class V, bool Keep>
TREVANE_VECTOR_INLINE V decode_one(V v, float gain, float keep, const Bt709Power& decode) {
  const V lin = bt709_decode(vmin(vmax(v, V{}), V{} + 1.0f), decode);
  if constexpr (Keep) return lin * gain / (1.0f + keep * lin);
  return lin * gain;
}

template <class V, bool Keep>
TREVANE_VECTOR_INLINE void decode_values(const float* src, float* out, std::size_t count,
                                         std::size_t padded, float gain, float keep,
                                         const Bt709Power& decode) {
  std::size_t i = 0;
  for (; i + lanes<V> <= count; i += lanes<V>) {
    V v;
    std::memcpy(&v, src + i, sizeof v);
    const V y = decode_one<V, Keep>(v, gain, keep, decode);
    std::memcpy(out + i, &y, sizeof y);
  }
  for (; i < padded; i += lanes<V>) {
    // Past the photo's end no pointer is formed beyond it: the last vectors read nothing.
    const std::size_t first = std::min(i, count);
    const V v = load_tail<V>(src + first, count - first);
    const V y = decode_one<V, Keep>(v, gain, keep, decode);
    std::memcpy(out + i, &y, sizeof y);
  }
}

// Encoding on the interleaved values; only the first `count` are written.
template <class V>
TREVANE_VECTOR_INLINE void encode_values(const float* in, float* dst, std::size_t count,
                                         const SrgbPower& encode) {
  std::size_t i = 0;
  for (; i + lanes<V> <= count; i += lanes<V>) {
    V v;
    std::memcpy(&v, in + i, sizeof v);
    const V y = srgb_encode(v, encode);
    std::memcpy(dst + i, &y, sizeof y);
  }
  if (i < count) {
    const V y = srgb_encode(load_tail<V>(in + i, count - i), encode);
    std::memcpy(dst + i, &y, (count - i) * sizeof(float));
  }
}

// The largest, middle and smallest of three values, lane by lane.
template <class V>
TREVANE_VECTOR_INLINE void sort3(V a, V b, V c, V& hi, V& mid, V& lo) {
  const V lo_ab = vmin(a, b), hi_ab = vmax(a, b);
  hi = vmax(hi_ab, c);
  lo = vmin(lo_ab, c);
  mid = vmax(lo_ab, vmin(hi_ab, c));
}

// One vector of decoded pixels through the colour steps, in place: Rec. 2020, negatives pulled
// in, the film curve with the hue restored, back to sRGB primaries.
template <class V>
TREVANE_VECTOR_INLINE void colour_group(float* px, const Curve& curve) {
  V c0, c1, c2;
  fast::deinterleave3(px, c0, c1, c2);
  const Mat3& a = SRGB_TO_2020;
  V x0 = a[0] * c0 + a[1] * c1 + a[2] * c2;
  V x1 = a[3] * c0 + a[4] * c1 + a[5] * c2;
  V x2 = a[6] * c0 + a[7] * c1 + a[8] * c2;

  V in_max, in_mid, in_min;
  sort3(x0, x1, x2, in_max, in_mid, in_min);

  // Out-of-gamut negatives pulled towards the pixel's mean just far enough to reach zero. The
  // decoded values are never negative and the matrix has no negative entry, so photos never take
  // this branch; the rule stays for any input.
  const auto negative = in_min < 0.0f;
  if (fast::any(negative)) {
    const V avg = vmax((x0 + x1 + x2) / 3.0f, V{});
    const V factor = -avg / (negative ? in_min - avg - 1e-12f : V{} - 1.0f);
    x0 = negative ? avg + factor * (x0 - avg) : x0;
    x1 = negative ? avg + factor * (x1 - avg) : x1;
    x2 = negative ? avg + factor * (x2 - avg) : x2;
    sort3(x0, x1, x2, in_max, in_mid, in_min);
  }

  // The film curve is one non-decreasing function for every channel, so the curve of the sorted
  // values is the sorted curve values: one sort serves both, and the outputs go back to the
  // channels by value.
  V pc_max, pc_mid, pc_min;
  curve.sorted(in_max, in_mid, in_min, pc_max, pc_mid, pc_min);

  const V chroma = in_max - in_min;
  const auto grey = chroma == 0.0f;
  const V midscale = (in_mid - in_min) / (grey ? V{} + 1.0f : chroma);  // 0 when grey
  const V naive_mid = pc_min + (pc_max - pc_min) * midscale;
  const V pc_energy = pc_min + pc_mid + pc_max;
  const V naive_energy = pc_min + naive_mid + pc_max;
  const V sum = in_min + in_mid;
  const auto no_sum = sum == 0.0f;
  const V blend = no_sum ? V{} : 2.0f * in_min / (no_sum ? V{} + 1.0f : sum);
  const V target = blend * pc_energy + (1.0f - blend) * naive_energy;
  // Either the maximum or the minimum is kept and the middle solved for the energy; the two
  // cases share one form, so one divide serves both.
  const auto low = naive_mid <= pc_mid;
  const V rest_max = target - pc_max, rest_min = target - pc_min;
  const V near = low ? pc_max : rest_min, far = low ? rest_max : pc_min;
  const V out_mid =
      (midscale * near + (1.0f - midscale) * far) / (low ? 2.0f - midscale : 1.0f + midscale);
  const V other = (low ? rest_max : rest_min) - out_mid;
  const V out_min = low ? other : pc_min;
  const V out_max = grey ? pc_max : (low ? pc_max : other);  // a grey keeps its curve value
  const V r = x0 == in_max ? out_max : (x0 == in_min ? out_min : out_mid);
  const V g = x1 == in_max ? out_max : (x1 == in_min ? out_min : out_mid);
  const V b = x2 == in_max ? out_max : (x2 == in_min ? out_min : out_mid);

  const Mat3& m = M2020_TO_SRGB;
  fast::interleave3(px, m[0] * r + m[1] * g + m[2] * b, m[3] * r + m[4] * g + m[5] * b,
                    m[6] * r + m[7] * g + m[8] * b);
}

}  // namespace

// Blocks of pixels through three passes (decode, colour, encode), eight pixels a vector: one AVX2
// register each where the machine has it.
TREVANE_SIMD_CLONES void sigmoid_tone_pixels(const float* src, float* dst, std::size_t n,
                                             float gain, const SigmoidParams& params, float keep) {
  using V = fast::v8f;
  const std::shared_ptr<const fast::OctaveTable> table = curve_table(params);
  const Curve curve{table->reader(), CurveFormula(params)};
  // Copies held here stay in registers (see OctaveTable::Reader).
  const Bt709Power decode = bt709_power();
  const SrgbPower encode = srgb_power();
  alignas(32) float block[3 * BLOCK];
  for (std::size_t start = 0; start < n; start += BLOCK) {
    const std::size_t count = std::min(BLOCK, n - start);
    const std::size_t groups = (count + lanes<V> - 1) / lanes<V>;
    if (keep != 0.0f)
      decode_values<V, true>(src + 3 * start, block, 3 * count, 3 * lanes<V> * groups, gain, keep,
                             decode);
    else
      decode_values<V, false>(src + 3 * start, block, 3 * count, 3 * lanes<V> * groups, gain, 0.0f,
                              decode);
    for (std::size_t k = 0; k < groups; ++k) colour_group<V>(block + 3 * lanes<V> * k, curve);
    encode_values<V>(block, dst + 3 * start, 3 * count, encode);
  }
}

void sigmoid_pixel_exact(const float* rgb, float gain, const SigmoidParams& params, float* out,
                         float keep) {
  float c[3], x[3], pc[3], o[3];
  for (int ch = 0; ch < 3; ++ch) {
    const float lin = bt709_to_linear(std::clamp(rgb[ch], 0.0f, 1.0f));
    c[ch] = lin * gain / (1.0f + keep * lin);
  }
  mat_apply(SRGB_TO_2020, c, x);
  desat_pixel(x);
  for (int ch = 0; ch < 3; ++ch) pc[ch] = static_cast<float>(curve_exact(x[ch], params));
  preserve_hue_pixel(x, pc);
  mat_apply(M2020_TO_SRGB, pc, o);
  for (int ch = 0; ch < 3; ++ch) out[ch] = linear_to_srgb(o[ch]);
}

namespace {

// An encoded value at or above this is taken as clipped: what the scene held beyond it is lost.
constexpr float CLIPPED_LEVEL = 0.996f;

// The luminances of `count` pixels `stride` floats apart, decoded and gained as the tone loop
// decodes them, eight at a time.
TREVANE_SIMD_CLONES void decoded_luma(const float* px, std::ptrdiff_t stride, int count, float gain,
                                      float* out) {
  using V = fast::v8f;
  const Bt709Power decode = bt709_power();
  for (int i = 0; i < count; i += 8) {
    const int n = std::min(8, count - i);
    alignas(32) float rgb[24] = {};
    for (int k = 0; k < n; ++k) std::memcpy(rgb + 3 * k, px + (i + k) * stride, 3 * sizeof(float));
    V c[3];
    fast::deinterleave3(rgb, c[0], c[1], c[2]);
    for (V& v : c) v = bt709_decode(fast::std_clamp(v, 0.0f, 1.0f), decode) * gain;
    const V y = luma_of(c[0], c[1], c[2]);
    std::memcpy(out + i, &y, static_cast<std::size_t>(n) * sizeof(float));
  }
}

// Median luminance of the chain-gained linear image on a grid of about 512 x 512 samples, and the
// share of those samples with a channel at the top of the encoding.
struct GridSurvey {
  double median = 0.0;
  double clipped_share = 0.0;
  double metered = 0.0;  // the median the exposure is chosen for (metered_median)
};

// The median the exposure is chosen for. Once a third or more of the frame is clipped the
// measured median is a clipped pixel, or one just under the clip, and says only that the scene
// was at least that bright. The known part is the unclipped tail: its log luminance is followed
// from a band of quantiles safely under the clip up to the median, and the further the clip
// reaches under the median the more that estimate counts. It never goes below the measured
// median, nor more than 1.5 EV above it.
double metered_median(const std::vector<float>& lum, double med, double clipped_share) {
  const double weight = 1.0 - sigmoid_held_white(clipped_share);
  const double top = 100.0 * (1.0 - clipped_share) - 5.0;  // highest quantile surely unclipped
  if (weight <= 0.0 || top >= 50.0 || top < 20.0 || med <= 1e-6) return med;
  const std::vector<double> q{top - 15.0, top};
  const std::vector<double> p = percentiles(lum, q);
  if (p[0] <= 1e-6 || p[1] <= p[0]) return med;
  const double slope = std::log2(p[1] / p[0]) / 15.0;  // EV per quantile point
  const double extrapolated = std::log2(p[1]) + slope * (50.0 - top);
  const double measured = std::log2(med);
  const double ev = std::clamp(extrapolated, measured, measured + 1.5);
  return std::pow(2.0, measured + weight * (ev - measured));
}

// The correction between `lowest_ev` and 0 that develops a display-referred photo's median to the
// level the camera wrote it at: with no correction at all the curve still lifts the mid-tones a
// little, so keeping the camera's median takes a slight darkening. 0 when even that lifts nothing.
double camera_level_ev(double median, const SigmoidParams& params, double lowest_ev) {
  const double lin = std::clamp(median, 0.0, 1.0);
  const auto level =
      static_cast<float>(lin < 0.018 ? 4.5 * lin : 1.099 * std::pow(lin, 0.45) - 0.099);
  auto developed = [&](double c) {
    float px[3] = {level, level, level};
    sigmoid_tone_pixels(px, px, 1, static_cast<float>(std::pow(2.0, c)), params);
    return px[1];
  };
  if (developed(0.0) <= level) return 0.0;
  if (developed(lowest_ev) >= level) return lowest_ev;
  double lo = lowest_ev, hi = 0.0;
  for (int i = 0; i < 24; ++i) {
    const double mid = 0.5 * (lo + hi);
    (developed(mid) > level ? hi : lo) = mid;
  }
  return hi;
}

GridSurvey grid_survey(const Image& img, float chain_gain) {
  const int step_y = std::max(1, img.height() / 512);
  const int step_x = std::max(1, img.width() / 512);
  const int rows = (img.height() + step_y - 1) / step_y, cols = (img.width() + step_x - 1) / step_x;
  std::vector<float> lum(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  std::vector<int> clipped(static_cast<std::size_t>(rows), 0);
  // Each grid row has its own place in `lum`: bands of rows fill it in any order.
  parallel_rows(rows, cols, [&](int first, int last) {
    for (int gy = first; gy < last; ++gy) {
      const float* row = img.row(gy * step_y);
      decoded_luma(row, 3 * static_cast<std::ptrdiff_t>(step_x), cols, chain_gain,
                   lum.data() + static_cast<std::size_t>(gy) * cols);
      int n = 0;
      for (int gx = 0; gx < cols; ++gx) {
        const float* px = row + 3 * static_cast<std::ptrdiff_t>(gx) * step_x;
        n += std::max({px[0], px[1], px[2]}) >= CLIPPED_LEVEL ? 1 : 0;
      }
      clipped[static_cast<std::size_t>(gy)] = n;
    }
  });
  GridSurvey s;
  s.median = median(lum);
  std::size_t total = 0;
  for (const int n : clipped) total += static_cast<std::size_t>(n);
  s.clipped_share =
      lum.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(lum.size());
  s.metered = metered_median(lum, s.median, s.clipped_share);
  return s;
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
  static std::mutex mutex;
  const double key = round_to(contrast, 3);
  {
    std::lock_guard lock(mutex);
    if (auto it = params_cache().find(key); it != params_cache().end()) return it->second;
  }
  // Solved outside the lock: two threads racing on one contrast store equal entries.
  const SigmoidParams p = sigmoid_solve_params(key);
  std::lock_guard lock(mutex);
  return params_cache().emplace(key, p).first->second;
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

double sigmoid_correction_ev(double med, double target_median, std::optional<double> bv,
                             double key_ev, double lowest_ev, double deadband_ev) {
  const double target =
      SIGMOID_TARGET_MED * std::pow(2.0, SIGMOID_LEAN_EV + key_ev) * target_median / 0.38;
  double c = std::log2(target / std::max(med, 1e-6));
  const double band = c / (1.6 * deadband_ev);
  c = c * (1.0 - std::exp(-band * band));
  const double k = bv ? smoothstep(*bv / 3.0) : 1.0;
  return std::clamp(c, lowest_ev, k * (0.8 + 0.8 * k));
}

KeptGain sigmoid_kept_gain(double median, double c, double white) {
  // g L / (1 + k L) maps 1 to `white`; g and k are solved so that the median lands where the plain
  // gain 2^c would have put it. White held at 1 gives k = g - 1; white at 2^c gives the plain gain.
  const double m = std::clamp(median, 1e-6, 0.999);
  const double plain = std::pow(2.0, c);
  const double w = std::clamp(white, plain, 1.0);
  const double t = m * plain;
  const double k = (t - w * m) / (m * (w - t));
  return {static_cast<float>(w * (1.0 + k)), static_cast<float>(k)};
}

double sigmoid_held_white(double clipped_share) {
  return 1.0 - smoothstep((clipped_share - 0.3) / 0.25);
}

SigmoidTone plan_sigmoid_tone(const Image& img, const DevelopOptions& options, Metrics& metrics,
                              std::optional<double> scene_bv, Source source, double key_ev) {
  const double chain_ev = sigmoid_chain_ev(source);
  const float chain_gain = static_cast<float>(std::pow(2.0, chain_ev));
  const GridSurvey survey = grid_survey(img, chain_gain);
  const double med = survey.median;
  const bool display = source == Source::display_referred;
  const double asked_ev =
      display ? sigmoid_correction_ev(survey.metered, options.target_median, scene_bv, key_ev,
                                      SIGMOID_KEPT_LOWEST_EV, SIGMOID_KEPT_DEADBAND_EV)
              : sigmoid_correction_ev(survey.metered, options.target_median, scene_bv, key_ev);
  const SigmoidParams params = sig_params(sigmoid_contrast_for(options.sigmoid_contrast, source));
  // A bright camera JPEG is not darkened under the median its camera gave it (camera_median_hold):
  // the darkening goes no further than what brings the median back to the camera's level.
  double c = asked_ev;
  if (display && asked_ev < 0.0) {
    const double hold = camera_median_hold(key_ev, survey.clipped_share);
    if (hold > 0.0)
      c = asked_ev + hold * (std::max(asked_ev, camera_level_ev(med, params, asked_ev)) - asked_ev);
  }
  SigmoidTone tone{chain_gain * static_cast<float>(std::pow(2.0, c)), params};
  // A display-referred photo is darkened with its white held (its chain gain is 1, so its
  // decoded values end at 1).
  if (display && c < 0.0 && med < 0.999) {
    const double held = sigmoid_held_white(survey.clipped_share);
    const KeptGain kept =
        sigmoid_kept_gain(med, c, std::pow(2.0, c) + (1.0 - std::pow(2.0, c)) * held);
    tone.gain = kept.gain;
    tone.keep = kept.keep;
  }

  metrics.set("gain", round_to(std::pow(2.0, chain_ev + c), 3));
  metrics.set("sigmoid_corr_ev", round_to(c, 2));
  if (scene_bv) metrics.set("tone_bv", round_to(*scene_bv, 1));
  metrics.set("sigmoid_contrast", round_to(options.sigmoid_contrast, 2));
  return tone;
}

Image sigmoid_tone(Image img, const DevelopOptions& options, Metrics& metrics,
                   std::optional<double> scene_bv, Source source, double key_ev) {
  const SigmoidTone tone = plan_sigmoid_tone(img, options, metrics, scene_bv, source, key_ev);
  float* px = img.data();
  parallel_ranges(img.pixel_count(), PIXEL_GRAIN,
                  [&](std::size_t b, std::size_t e) { tone(px + 3 * b, e - b); });
  return img;
}

}  // namespace trevane::develop
