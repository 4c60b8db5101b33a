// The system's numeric conventions in one place: rounding of reported numbers (nearest, ties to
// even on the exact double), percentiles with linear interpolation between order statistics, and
// the linear lookup of a value in a table of (input, output) pairs.
#pragma once

#include <span>
#include <vector>

namespace trevane::develop {

// x rounded to the given number of decimals, ties to even on the exact value of the double.
double round_to(double x, int decimals);

// q-th percentile (0..100) with linear interpolation; the input is copied, not reordered.
double percentile(std::span<const float> values, double q);
// Median of the values (the mean of the two middle ones for an even count).
double median(std::span<const float> values);

// Several percentiles of one photo-sized set at once, each exactly what percentile() gives. One
// counting pass over the values narrows every requested order statistic to a small bucket, so
// the cost is linear and does not grow with the number of percentiles.
std::vector<double> percentiles(std::span<const float> values, std::span<const double> qs);

// Piecewise-linear lookup of x in the pairs (xs[i], ys[i]), xs non-decreasing: the first output
// below xs[0], the last above xs[n - 1], and where several pairs share an input, the output of the
// last of them.
double interp(double x, std::span<const double> xs, std::span<const double> ys);

// Each value raised to the largest before it: the values made non-decreasing.
inline void running_max(std::span<double> v) {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] < v[i - 1]) v[i] = v[i - 1];
}

}  // namespace trevane::develop
