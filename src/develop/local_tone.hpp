// Local, edge-aware corrections of bright areas, both built on a self-guided filter of the luma so
// that they make no halos: the highlight roll-off pushes the base of large blown areas (sky,
// grass) back below white and adds their detail back, while a small bright object on a darker
// surround (a bib, a white shirt) keeps its brightness; the local tone mapping amplifies the fine
// and medium detail of textured highlights and, outside detail-only mode, compresses their base.
// Both dose themselves by the share of near-white pixels and rescale R, G and B together.
#pragma once

#include "develop/image.hpp"
#include "develop/metrics.hpp"

namespace trevane::develop {

// For every pixel, the sum of the plane over the (2r + 1) x (2r + 1) window centred on it,
// clipped to the plane (windows near the border sum only the pixels inside). Any r >= 0 is
// valid; the cost does not depend on r.
Plane box_filter_sum(const Plane& plane, int r);

// How the guided filter works on a plane of the given size: on every `step`-th row and column
// (step > 1 only when the shorter side is 900 px or more) with a window radius of `radius`
// working pixels.
struct GuidedPlan {
  int step = 1;
  int radius = 2;
};
GuidedPlan guided_plan(int width, int height, int radius);

// The edge-preserving base of a luma plane: the guided filter with the luma as its own guide,
// a = var / (var + eps), b = mean - a mean, base = a lum + b.
Plane guided_base(const Plane& lum, int radius, double eps);

// Full-resolution radii the corrections ask the guided filter for (before guided_plan divides
// them by its step), and the texture window radius, for a photo of the given size.
struct LocalToneRadii {
  int fine = 0, medium = 0, large = 0, texture = 0;
};
LocalToneRadii local_tonemap_radii(int width, int height);
int highlight_rolloff_radius(int width, int height);

// Writes `highlight_rolloff` (the effective dose; 0.0 when the setting is off).
Image highlight_rolloff(Image img, double amount, Metrics& metrics);

// Writes `local_tonemap` (the effective dose; 0.0 when the setting is off).
Image local_tonemap_highlights(Image img, double amount, Metrics& metrics, bool detail_only);

}  // namespace trevane::develop
