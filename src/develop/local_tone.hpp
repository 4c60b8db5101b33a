// Local, edge-aware corrections of bright areas, both built on a self-guided filter of the luma so
// that they make no halos: the highlight roll-off pushes the base of large blown areas (sky,
// grass) back below white and adds their detail back, while a small bright object on a darker
// surround (a bib, a white shirt) keeps its brightness; the local tone mapping amplifies the fine
// and medium detail of textured highlights and, outside detail-only mode, compresses their base.
// Both dose themselves by the share of near-white pixels and rescale R, G and B together. The
// filtering itself is in guided_filter.hpp.
#pragma once

#include <cstddef>

#include "develop/image.hpp"
#include "develop/metrics.hpp"

namespace trevane::develop {

// Full-resolution radii the corrections ask the guided filter for (before guided_plan divides
// them by its step), and the texture window radius, for a photo of the given size.
struct LocalToneRadii {
  int fine = 0, medium = 0, large = 0, texture = 0;
};
LocalToneRadii local_tonemap_radii(int width, int height);
int highlight_rolloff_radius(int width, int height);

// Writes `highlight_rolloff` (the effective dose; 0.0 when the setting is off).
Image highlight_rolloff(Image img, double amount, Metrics& metrics);

// A step over `count` interleaved pixels that follows the correction, run on each row as soon as
// the correction has written it (on every row, whether or not the correction acts), so that the
// photo is read and written once for both.
using PixelStep = void (*)(float* px, std::size_t count);

// Writes `local_tonemap` (the effective dose; 0.0 when the setting is off).
Image local_tonemap_highlights(Image img, double amount, Metrics& metrics, bool detail_only,
                               PixelStep finish = nullptr);

}  // namespace trevane::develop
