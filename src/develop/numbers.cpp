// Rounding goes through the C library's correctly rounded decimal conversion: it sees the exact
// binary value of the double, so 2.675 (really 2.67499999...) rounds down and an exact tie such as
// 0.125 goes to the even neighbour, which is the rule every reported number follows.
#include "develop/numbers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace trevane::develop {

double round_to(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  double r = std::strtod(buf, nullptr);
  return r == 0.0 ? 0.0 * x : r;  // keep the sign of a negative value that rounds to zero
}

namespace {
// Value of the k-th order statistic and the one after it, partially ordering the copy.
double interpolate(std::vector<float>& v, double index) {
  const auto lo = static_cast<std::size_t>(std::floor(index));
  const double frac = index - static_cast<double>(lo);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
  const double a = v[lo];
  if (frac == 0.0 || lo + 1 >= v.size()) return a;
  const double b = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo) + 1, v.end());
  return a + (b - a) * frac;
}
}  // namespace

double percentile(std::span<const float> values, double q) {
  if (values.empty()) return 0.0;
  std::vector<float> v(values.begin(), values.end());
  const double index = std::clamp(q, 0.0, 100.0) / 100.0 * static_cast<double>(v.size() - 1);
  return interpolate(v, index);
}


namespace {

// Order-preserving map of a float onto an unsigned key: negatives below positives, -0 just below
// +0 (they compare equal as floats, so the order between them never changes a value).
inline std::uint32_t sortable_key(float f) {
  const auto u = std::bit_cast<std::uint32_t>(f);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

constexpr int BUCKET_SHIFT = 16;  // 65,536 buckets: sign, exponent and 7 mantissa bits

}  // namespace

std::vector<double> percentiles(std::span<const float> values, std::span<const double> qs) {
  std::vector<double> out(qs.size(), 0.0);
  const std::size_t n = values.size();
  if (n == 0) return out;

  // The order statistics each percentile interpolates between.
  std::vector<std::size_t> lo(qs.size());
  std::vector<double> frac(qs.size());
  std::vector<std::size_t> ranks;
  for (std::size_t i = 0; i < qs.size(); ++i) {
    const double index = std::clamp(qs[i], 0.0, 100.0) / 100.0 * static_cast<double>(n - 1);
    lo[i] = static_cast<std::size_t>(std::floor(index));
    frac[i] = index - static_cast<double>(lo[i]);
    ranks.push_back(lo[i]);
    if (frac[i] != 0.0 && lo[i] + 1 < n) ranks.push_back(lo[i] + 1);
  }

  std::vector<std::uint32_t> start((1u << BUCKET_SHIFT) + 1, 0);
  for (const float v : values) ++start[(sortable_key(v) >> BUCKET_SHIFT) + 1];
  for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];

  // Bucket of each wanted rank, then one pass gathering only the values of those buckets.
  std::vector<std::int32_t> slot_of(1u << BUCKET_SHIFT, -1);
  std::vector<std::uint32_t> slot_bucket;
  std::vector<std::uint32_t> rank_bucket(ranks.size());
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    const auto it = std::upper_bound(start.begin(), start.end(), ranks[i]);
    const auto b = static_cast<std::uint32_t>(it - start.begin() - 1);
    rank_bucket[i] = b;
    if (slot_of[b] < 0) {
      slot_of[b] = static_cast<std::int32_t>(slot_bucket.size());
      slot_bucket.push_back(b);
    }
  }
  std::vector<std::vector<float>> gathered(slot_bucket.size());
  for (std::size_t s = 0; s < slot_bucket.size(); ++s)
    gathered[s].reserve(start[slot_bucket[s] + 1] - start[slot_bucket[s]]);
  for (const float v : values) {
    const std::int32_t s = slot_of[sortable_key(v) >> BUCKET_SHIFT];
    if (s >= 0) gathered[static_cast<std::size_t>(s)].push_back(v);
  }

  auto order_statistic = [&](std::size_t rank) {
    const auto r =
        static_cast<std::size_t>(std::find(ranks.begin(), ranks.end(), rank) - ranks.begin());
    const std::uint32_t b = rank_bucket[r];
    auto& g = gathered[static_cast<std::size_t>(slot_of[b])];
    const auto k = static_cast<std::ptrdiff_t>(rank - start[b]);
    std::nth_element(g.begin(), g.begin() + k, g.end());
    return static_cast<double>(g[static_cast<std::size_t>(k)]);
  };
  for (std::size_t i = 0; i < qs.size(); ++i) {
    const double a = order_statistic(lo[i]);
    if (frac[i] == 0.0 || lo[i] + 1 >= n) {
      out[i] = a;
      continue;
    }
    const double b = order_statistic(lo[i] + 1);
    out[i] = a + (b - a) * frac[i];
  }
  return out;
}

// The bucketed selection: the photo-size medians (the tone engine's exposure on some 400,000
// samples) take half the time a partial sort of a copy takes, for the same value.
double median(std::span<const float> values) {
  const double half[] = {50.0};
  return percentiles(values, half)[0];
}

double interp(double x, std::span<const double> xs, std::span<const double> ys) {
  const std::size_t n = xs.size();
  if (n == 0) return 0.0;
  if (x < xs[0]) return ys[0];
  if (!(x < xs[n - 1])) return ys[n - 1];  // also a NaN, which no branch below could place
  // The last pair whose input is at or below x: on a run of equal inputs, the last of them.
  const auto j =
      static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), x) - xs.begin()) - 1;
  const double slope = (ys[j + 1] - ys[j]) / (xs[j + 1] - xs[j]);
  return slope * (x - xs[j]) + ys[j];
}

}  // namespace trevane::develop
