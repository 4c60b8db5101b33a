// HALD identity images: a photographer's Lightroom look captured through a picture. The identity
// image holds every colour of the 64-level grid as one pixel; graded in Lightroom with global
// settings only and exported as PNG at full size, it is read back, pixel by pixel, into the .cube
// table of that look.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "develop/image.hpp"
#include "looks/cube_file.hpp"
#include "looks/errors.hpp"

namespace trevane::looks {

inline constexpr int LEVEL = 8;                     // HALD level
inline constexpr int SIZE = LEVEL * LEVEL * LEVEL;  // width and height of the image, 512
static_assert(LEVEL * LEVEL == CUBE, "one pixel per grid entry");

// Largest graded image file read: a 512 x 512 PNG weighs at most about 2 MB even at 16 bits
// with alpha. Checked before reading.
inline constexpr std::uintmax_t MAX_HALD_BYTES = 16u << 20;

// The identity: pixel i (reading order) holds red index i mod 64, green (i div 64) mod 64, blue
// i div 4096, each index v stored as round(v * 255 / 63).
develop::Image8 hald_identity();

// Writes the identity image as PNG (atomically, parent folders created).
void create(const std::filesystem::path& out);

// True for a source whose extension says JPEG: its compression distorts the table, so the
// command line warns before converting it.
bool is_jpeg_export(const std::filesystem::path& src);

// Converts a graded HALD image (PNG, JPEG or WebP) to a .cube of size CUBE titled `title`: pixel
// i, each channel divided by 255, becomes entry i. The size is checked from the file's header
// before decoding: anything but SIZE x SIZE throws HaldSizeError and writes nothing. Unreadable
// images throw develop::ImageError or LookError, write failures develop::ImageError.
void to_cube(const std::filesystem::path& src, const std::filesystem::path& out,
             std::string_view title);

}  // namespace trevane::looks
