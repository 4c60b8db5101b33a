// Colour corrections: luminance, skin-based white balance, warmth, vibrance and saturation. None
// clips its result; one with nothing to do returns its input unchanged and writes no metric.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "develop/box.hpp"
#include "develop/fast_math.hpp"
#include "develop/image.hpp"
#include "develop/metrics.hpp"
#include "develop/options.hpp"

namespace trevane::develop {

inline constexpr float LUMA_R = 0.2126f, LUMA_G = 0.7152f, LUMA_B = 0.0722f;
inline constexpr double SKIN_TARGET_R = 1.42;
inline constexpr double SKIN_TARGET_B = 0.8;

inline float luma_of(float r, float g, float b) {
  return LUMA_R * r + LUMA_G * g + LUMA_B * b;
}
inline fast::v4f luma_of(fast::v4f r, fast::v4f g, fast::v4f b) {
  return LUMA_R * r + LUMA_G * g + LUMA_B * b;
}
TREVANE_VECTOR_INLINE fast::v8f luma_of(fast::v8f r, fast::v8f g, fast::v8f b) {
  return LUMA_R * r + LUMA_G * g + LUMA_B * b;
}
// 0.2126 R + 0.7152 G + 0.0722 B of each pixel, on the values as they are.
Plane luma(const Image& img);
// The same for one row of `width` interleaved pixels, into `out` (exactly `width` values).
void luma_row(const float* rgb, int width, float* out);

Image face_white_balance(Image img, const std::vector<Box>& faces, const DevelopOptions& options,
                         Metrics& metrics);
Image apply_warmth(Image img, double warmth);
Image vibrance(Image img, double amount);
Image apply_saturation(Image img, double factor);
// Every value clipped to [0, 1], in place: the steps that start from a clipped image need the
// unclipped one no more.
Image clipped(Image img);
// Clipping to [0, 1], apply_saturation and clipping again, value for value, in one pass over the
// pixels instead of three.
Image apply_saturation_within_range(Image img, double factor);

// Warmth, saturation within range and the clip on `n` interleaved pixels in place, for a pass
// that takes several steps on each row while it is in the cache. The warmth's channel gains are
// absent when it has nothing to do.
std::optional<std::array<float, 3>> warmth_gains(double warmth);
void multiply_channels(float* px, std::size_t n, const std::array<float, 3>& gains);
void saturate_within_range(float* px, std::size_t n, double factor);
// The same, except that a colour the saturation pushes past white is taken back into gamut along
// its hue (its largest channel just under white) instead of being clipped: for a photo whose
// highlights the tone kept near white, where a plain clip would make new flat patches.
void saturate_into_gamut(float* px, std::size_t n, double factor);
void clip_values(float* values, std::size_t n);

}  // namespace trevane::develop
