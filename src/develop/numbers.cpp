// Rounding goes through the C library's correctly rounded decimal conversion: it sees the exact
// binary value of the double, so 2.675 (really 2.67499999...) rounds down and an exact tie such as
// 0.125 goes to the even neighbour, which is the rule every reported number follows.
#include "develop/numbers.hpp"

#include <algorithm>
#include <cmath>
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

double median(std::span<const float> values) {
  if (values.empty()) return 0.0;
  std::vector<float> v(values.begin(), values.end());
  return interpolate(v, 0.5 * static_cast<double>(v.size() - 1));
}

}  // namespace trevane::develop
