// EXIF as it travels through the pipeline: a byte string in APP1 form ("Exif\0\0" followed by a
// TIFF structure). Every block that leaves a loader has been sanitised: upright, no MakerNote, no
// thumbnail, only the primary, EXIF and GPS directories, ColorSpace sRGB (the decoders
// convert every photo to sRGB). Nothing here ever makes a photo fail.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace trevane::develop {

using ExifBlock = std::vector<std::uint8_t>;

// Accepts an APP1-form block, a bare TIFF structure, or the whole data of a JPEG file (its EXIF
// segment is used). Absent when nothing usable is found or encoding fails.
std::optional<ExifBlock> sanitize_exif(std::span<const std::uint8_t> source);

// The camera's data of `source` (any form sanitize_exif accepts) as the export carries it. When
// the source holds EXIF that cannot be read or rewritten, the block is absent and `warning` says
// so (French, for the log): the photo still develops, without its camera's data. A source with no
// EXIF at all is no failure and leaves `warning` alone.
std::optional<ExifBlock> copy_exif(std::span<const std::uint8_t> source,
                                   std::optional<std::string>& warning);

// PixelXDimension / PixelYDimension set to the written size; the block unchanged on failure.
ExifBlock update_exif_size(const ExifBlock& block, int width, int height);

// The smallest block that says what the exported pixels are: ColorSpace sRGB (1), for a photo
// whose source carried no EXIF, so that its JPEG is not left for viewers to guess.
ExifBlock srgb_exif();

// APEX brightness value Bv = log2(N^2 / t) - log2(ISO / 3.125); absent when a value is missing,
// zero or unreadable.
std::optional<double> exif_bv(const std::optional<ExifBlock>& block);

// True when the block marks an Adobe RGB file the way cameras do without a profile: ColorSpace
// "uncalibrated" (0xFFFF) with the interoperability index "R03", or the unofficial ColorSpace 2.
bool exif_declares_adobe_rgb(std::span<const std::uint8_t> block);

// A DNG's DefaultCropOrigin and DefaultCropSize (x, y, width, height, in pixels of the active
// area) from its main raw image directory; absent when the file declares none or cannot be read.
std::optional<std::array<double, 4>> dng_default_crop(const std::filesystem::path& dng);

// The Orientation tag (1..8) of the primary directory; 1 when absent or unreadable.
int exif_orientation(std::span<const std::uint8_t> block);

}  // namespace trevane::develop
