// Neighbourhood filters on 8-bit planes used at export: the Gaussian blur (three box passes), the
// unsharp mask built on it, and the JFIF YCbCr conversion the luma-only sharpening works in.
#pragma once

#include <array>

#include "develop/image.hpp"

namespace trevane::develop {

// Gaussian of standard deviation `radius` approximated by three successive box blurs with a
// fractional box radius; edges are extended.
Plane8 gaussian_blur(const Plane8& plane, float radius);

// For each pixel d = value - blurred; when |d| > threshold the value becomes
// clip(value + trunc(d * percent / 100), 0, 255), otherwise it is kept.
Plane8 unsharp_mask(const Plane8& plane, float radius, int percent, int threshold);

// Full-range BT.601 (JFIF) conversion, Cb and Cr centred on 128, and its inverse with clipping.
std::array<Plane8, 3> rgb_to_ycbcr(const Image8& img);
Image8 ycbcr_to_rgb(const std::array<Plane8, 3>& planes);
// The Y plane of rgb_to_ycbcr alone; and the picture with its Y replaced by `luma`, in place,
// which is ycbcr_to_rgb of `luma` and the picture's own Cb and Cr, without planes for them.
Plane8 jfif_luma(const Image8& img);
Image8 with_jfif_luma(Image8 img, const Plane8& luma);

}  // namespace trevane::develop
