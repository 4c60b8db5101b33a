// Photos that declare a colour space, made by code: pixels converted with LittleCMS into the
// space of an ICC profile, and JPEG, PNG and WebP files that carry that profile (or PNG's gAMA /
// sRGB chunks, or nothing but an EXIF marker), so the decoders' colour management can be shown
// against the sRGB original.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "develop/image.hpp"

namespace trevane::testing {

using Bytes = std::vector<std::uint8_t>;

// sRGB pixels re-encoded in the RGB space of `icc` (relative colorimetric).
develop::Image8 from_srgb(const develop::Image8& srgb, std::span<const std::uint8_t> icc);

// A PNG with an iCCP chunk (when icc is not empty), a gAMA chunk (file gamma, when given) and an
// sRGB chunk (when srgb).
Bytes png_with_colour(const develop::Image8& img, std::span<const std::uint8_t> icc,
                      std::optional<double> file_gamma = std::nullopt, bool srgb = false);
// A lossless WebP with an ICCP chunk.
Bytes webp_with_icc(const develop::Image8& img, std::span<const std::uint8_t> icc);
// An EXIF block (APP1 form) with ColorSpace 0xFFFF and the interoperability index "R03": what a
// camera set to Adobe RGB writes instead of a profile.
Bytes adobe_rgb_exif();

}  // namespace trevane::testing
