// The adaptive tone curve's measurements: the canonical thumbnail of a photo (box-filtered luma
// and an 8-bit colour thumbnail, one streaming pass over the photo), its flat-sky weights, the
// plain and weighted percentiles that become the curve's anchors, and the sunset test.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "develop/adaptive_tone.hpp"
#include "develop/colour.hpp"
#include "develop/fast_math.hpp"
#include "develop/numbers.hpp"
#include "develop/resample.hpp"

namespace trevane::develop {

namespace {

// --- Sorting and percentiles -------------------------------------------------------------------

inline std::uint64_t sortable_key(double d) {
  const auto u = std::bit_cast<std::uint64_t>(d);
  return (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
}

// Indices of v by ascending value, equal values in input order. The order among equal values
// matters: with unequal weights it moves the position of the last of them. A stable LSD radix
// sort on 16-bit digits, skipping digits every key shares (most of the exponent, for values in
// [0, 1]).
std::vector<std::uint32_t> stable_order(std::span<const double> v) {
  const std::size_t n = v.size();
  std::vector<std::uint64_t> key(n), key_tmp(n);
  std::vector<std::uint32_t> idx(n), idx_tmp(n);
  for (std::size_t i = 0; i < n; ++i) {
    key[i] = sortable_key(v[i]);
    idx[i] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::size_t> start((1u << 16) + 1);
  for (int shift = 0; shift < 64 && n > 1; shift += 16) {
    std::fill(start.begin(), start.end(), 0);
    for (std::size_t i = 0; i < n; ++i) ++start[((key[i] >> shift) & 0xFFFF) + 1];
    if (start[((key[0] >> shift) & 0xFFFF) + 1] == n) continue;
    for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t pos = start[(key[i] >> shift) & 0xFFFF]++;
      key_tmp[pos] = key[i];
      idx_tmp[pos] = idx[i];
    }
    key.swap(key_tmp);
    idx.swap(idx_tmp);
  }
  return idx;
}

struct WeightedSort {
  std::vector<double> value;     // ascending
  std::vector<double> position;  // of each value in [0, 1], by weight
};

WeightedSort sort_weighted(std::span<const double> v, std::span<const float> w) {
  const auto order = stable_order(v);
  double total = 0.0;
  for (const float x : w) total += x;
  WeightedSort s;
  s.value.resize(v.size());
  s.position.resize(v.size());
  double cum = 0.0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint32_t i = order[k];
    cum += w[i];
    s.value[k] = v[i];
    s.position[k] = (cum - 0.5 * w[i]) / total;
  }
  return s;
}

double sorted_percentile(const std::vector<double>& sorted, double p) {
  const double index = p / 100.0 * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(index));
  const double frac = index - static_cast<double>(lo);
  if (frac == 0.0 || lo + 1 >= sorted.size()) return sorted[lo];
  return sorted[lo] + (sorted[lo + 1] - sorted[lo]) * frac;
}

// --- The thumbnail -----------------------------------------------------------------------------

struct Span {
  int lo, hi;
};

// Source pixels whose centres fall in each output pixel's footprint, by the box-kernel test of
// the classic resampler (support widened by the reduction factor).
std::vector<Span> box_spans(int in, int out) {
  const double scale = static_cast<double>(in) / out, inv = 1.0 / scale, support = 0.5 * scale;
  std::vector<Span> spans(static_cast<std::size_t>(out));
  for (int o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    int lo = std::max(0, static_cast<int>(center - support + 0.5));
    int hi = std::min(in, static_cast<int>(center + support + 0.5));
    auto inside = [&](int j) {
      const double x = (j - center + 0.5) * inv;
      return x >= -0.5 && x < 0.5;
    };
    while (lo < hi && !inside(lo)) ++lo;
    while (hi > lo && !inside(hi - 1)) --hi;
    if (lo == hi) {
      lo = std::clamp(static_cast<int>(center), 0, in - 1);
      hi = lo + 1;
    }
    spans[static_cast<std::size_t>(o)] = {lo, hi};
  }
  return spans;
}

// 8-bit box averaging the way the classic resampler rounds it: 22-bit fixed-point weights.
constexpr int FIXED_BITS = 22;
inline std::int64_t fixed_weight(int count) {
  return static_cast<std::int64_t>(0.5 + (1.0 / count) * (1 << FIXED_BITS));
}
inline std::uint8_t fixed_mean(std::int64_t sum, std::int64_t weight) {
  const std::int64_t v = (sum * weight + (std::int64_t{1} << (FIXED_BITS - 1))) >> FIXED_BITS;
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
}

// Each value clipped to [0, 1] (a NaN to 0), times 255, truncated to 8 bits, added to `sum`.
TREVANE_SIMD_CLONES void add_8bit(const float* values, int n, std::int32_t* sum) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const fast::v4i q = __builtin_convertvector(
        fast::vclamp(fast::load(values + i), 0.0f, 1.0f) * 255.0f, fast::v4i);
    fast::v4i s;
    std::memcpy(&s, sum + i, sizeof s);
    s += q;
    std::memcpy(sum + i, &s, sizeof s);
  }
  for (; i < n; ++i) {
    const float v = values[i] > 0.0f ? std::min(values[i], 1.0f) : 0.0f;
    sum[i] += static_cast<std::int32_t>(v * 255.0f);
  }
}

void fill_sky_weights(ToneThumbnail& t) {
  const int tw = t.width, th = t.height;
  t.weight.assign(t.lum.size(), 1.0f);
  const int sky_rows = std::max(1, th / 3);
  for (int y = 0; y < std::min(sky_rows, th); ++y) {
    for (int x = 0; x < tw; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * tw + x;
      const float v = t.lum[i];
      const float gy = y > 0 ? std::abs(v - t.lum[i - tw]) : 0.0f;
      const float gx = x > 0 ? std::abs(v - t.lum[i - 1]) : 0.0f;
      if (gy + gx < 0.015f && v > 0.55f) t.weight[i] = 0.25f;
    }
  }
}

}  // namespace

std::vector<double> weighted_percentiles(std::span<const double> v, std::span<const float> w,
                                         std::span<const double> pcts) {
  const WeightedSort s = sort_weighted(v, w);
  std::vector<double> out;
  for (const double p : pcts) out.push_back(interp(p / 100.0, s.position, s.value));
  return out;
}

ToneThumbnail tone_thumbnail(const Image& img, const Plane* subject_mask) {
  const int W = img.width(), H = img.height();
  ToneThumbnail t;
  const int side = std::max(W, H);
  if (side <= TONE_THUMB_SIDE) {
    t.width = W;
    t.height = H;
    t.lum.resize(img.pixel_count());
    for (int y = 0; y < H; ++y)
      luma_row(img.row(y), W, t.lum.data() + static_cast<std::size_t>(y) * W);
    for (float& v : t.lum) v = std::clamp(v, 0.0f, 1.0f);
  } else {
    const int tw = std::max(1, static_cast<int>(std::nearbyint(W * 512.0 / side)));
    const int th = std::max(1, static_cast<int>(std::nearbyint(H * 512.0 / side)));
    t.width = tw;
    t.height = th;
    t.lum.resize(static_cast<std::size_t>(tw) * th);
    t.colour = Image(tw, th);
    const auto xs = box_spans(W, tw), ys = box_spans(H, th);
    // One output row at a time: its source rows summed down the columns (luma in float, the 8-bit
    // colour in integers), then the column sums averaged along each output pixel's span. Each
    // pass rounds the 8-bit averages as the classic box resampler does.
    std::vector<float> lum_row(static_cast<std::size_t>(W)), lum_sum(static_cast<std::size_t>(W));
    std::vector<std::int32_t> rgb_sum(static_cast<std::size_t>(W) * 3);
    std::vector<std::uint8_t> rgb_mean(static_cast<std::size_t>(W) * 3);
    for (int oy = 0; oy < th; ++oy) {
      std::fill(lum_sum.begin(), lum_sum.end(), 0.0f);
      std::fill(rgb_sum.begin(), rgb_sum.end(), 0);
      for (int y = ys[oy].lo; y < ys[oy].hi; ++y) {
        const float* src = img.row(y);
        luma_row(src, W, lum_row.data());
        for (int x = 0; x < W; ++x) lum_sum[x] += lum_row[x];
        add_8bit(src, 3 * W, rgb_sum.data());
      }
      const int rows = ys[oy].hi - ys[oy].lo;
      const std::int64_t weight_y = fixed_weight(rows);
      for (int i = 0; i < 3 * W; ++i) rgb_mean[i] = fixed_mean(rgb_sum[i], weight_y);
      for (int ox = 0; ox < tw; ++ox) {
        double sum = 0.0;
        std::int64_t rgb[3] = {0, 0, 0};
        for (int x = xs[ox].lo; x < xs[ox].hi; ++x) {
          sum += lum_sum[x];
          for (int c = 0; c < 3; ++c) rgb[c] += rgb_mean[3 * x + c];
        }
        const int cols = xs[ox].hi - xs[ox].lo;
        const std::size_t i = static_cast<std::size_t>(oy) * tw + ox;
        t.lum[i] =
            std::clamp(static_cast<float>(sum / (static_cast<double>(rows) * cols)), 0.0f, 1.0f);
        const std::int64_t weight_x = fixed_weight(cols);
        for (int c = 0; c < 3; ++c)
          t.colour.data()[3 * i + c] = fixed_mean(rgb[c], weight_x) / 255.0f;
      }
    }
  }

  if (subject_mask && !subject_mask->empty()) {
    const Plane m = resize_plane(*subject_mask, t.width, t.height, Filter::triangle);
    std::size_t inside = 0;
    for (std::size_t i = 0; i < m.size(); ++i) inside += m.data()[i] > 0.5f ? 1 : 0;
    // A few stray pixels are noise, not a person.
    if (static_cast<double>(inside) / m.size() >= 0.002)
      t.mask.assign(m.data(), m.data() + m.size());
  }
  fill_sky_weights(t);
  return t;
}

ToneAnchors tone_anchors(std::span<const double> values, std::span<const float> weights,
                         ToneAnchors* plain) {
  const WeightedSort s = sort_weighted(values, weights);
  ToneAnchors q;
  for (int i = 0; i < TONE_ANCHORS; ++i) {
    const double q_u = sorted_percentile(s.value, TONE_PCTS[i]);
    const double q_w = interp(TONE_PCTS[i] / 100.0, s.position, s.value);
    q[i] = q_u + TONE_SKY_ALPHA[i] * (q_w - q_u);
    if (plain) (*plain)[i] = q_u;
  }
  running_max(q);
  return q;
}

bool is_sunset(const Image& colour) {
  const std::size_t n = colour.pixel_count();
  if (n == 0) return false;
  const float* p = colour.data();
  std::vector<float> warm(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    warm[i] = p[3 * i] - p[3 * i + 2];
    sum += warm[i];
  }
  if (!(percentile(warm, 95.0) > 0.25 && sum / n > 0.1)) return false;
  std::vector<float> sat(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float* px = p + 3 * i;
    const float mx = std::max({px[0], px[1], px[2]}), mn = std::min({px[0], px[1], px[2]});
    sat[i] = mx > 0.0001f ? (mx - mn) / mx : 0.0f;
  }
  const double hot_from = percentile(sat, 90.0);
  std::vector<float> hot_warm;
  for (std::size_t i = 0; i < n; ++i)
    if (sat[i] >= hot_from) hot_warm.push_back(warm[i]);
  return !hot_warm.empty() && median(hot_warm) > 0.2;
}

}  // namespace trevane::develop
