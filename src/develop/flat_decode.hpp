// What the flat decoders share inside the develop library: the pixel-count check every decoder
// makes before allocating, the streamed reduction a caller may hand a decoder, and the PNG
// reader's entry points for the format dispatch in image_io.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "develop/exif.hpp"
#include "develop/image_io.hpp"
#include "develop/resample.hpp"

namespace trevane::develop {

// Refused before any allocation: a forged header must not be able to exhaust memory.
void check_pixel_count(std::uint64_t width, std::uint64_t height);

// Asked once the header is read, with the stored size and EXIF block: the reduction that takes
// the decoded rows one by one, top to bottom, in place of the whole picture, or none.
using ReductionFor =
    std::function<StreamedFit*(int width, int height, const std::optional<ExifBlock>& exif)>;

Decoded8 decode_png_to(std::span<const std::uint8_t> bytes, const ReductionFor& reduction_for);
// The size a PNG header declares, with its chunk lengths checked, without decoding the pixels.
ImageSize png_size(std::span<const std::uint8_t> bytes);

}  // namespace trevane::develop
