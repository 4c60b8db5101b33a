// The system's numeric conventions in one place: rounding of reported numbers (nearest, ties to
// even on the exact double) and percentiles with linear interpolation between order statistics.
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

}  // namespace trevane::develop
