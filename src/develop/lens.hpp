// Lens corrections that need no lens profile: lateral chromatic aberration measured on each photo
// (radial magnification of red and blue against green) and desaturation of purple and green
// fringes on strong edges.
#pragma once

#include <functional>
#include <optional>

#include "develop/image.hpp"
#include "develop/metrics.hpp"

namespace trevane::develop {

// Estimates of how much red and blue must be enlarged to line up with green; absent when the
// photo has too few contrasted edges away from the centre.
struct CaEstimate {
  double k_r = 0, k_b = 0;
};
std::optional<CaEstimate> estimate_ca(const Image& img);

// The plane sampled at u = m (i + 0.5) + cx (1 - m), v likewise: bilinear between pixel centres,
// positions outside the plane taking the nearest edge value, values not clipped.
Plane radial_rescale(const Plane& plane, double m, double cx, double cy);

Image auto_ca_correct(Image img, Metrics* metrics);
Image defringe(Image img, double amount);

// A step on one row of `width` interleaved pixels, in place, that reads no other row: what it
// makes of a row depends on that row alone, so it may also be run on a copy of one.
using RowStep = std::function<void(float* row, int width)>;

// Every row through `before`, the defringe (from the luma as `before` leaves the photo), then
// `after`: the three in turn on the whole photo, in one pass over it rather than one per step and
// without a plane of luma. Either step may be empty.
Image defringe_between(Image img, double amount, const RowStep& before, const RowStep& after);

}  // namespace trevane::develop
