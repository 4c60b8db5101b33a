// A minimal DNG that LibRaw really decodes: an uncompressed 16-bit RGGB Bayer mosaic sampled from
// a known image, so RAW loading can be tested without camera files. The colour matrix makes the
// "camera" space linear sRGB, so what LibRaw renders is the written image through its white
// balance and BT.709 output curve, and nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "develop/image.hpp"

namespace trevane::testing {

struct DngOptions {
  std::uint16_t black_level = 512;
  std::uint16_t white_level = 60000;
  // The camera's reading of a neutral surface; each channel of the mosaic is multiplied by it,
  // as a real sensor's would be, and the decoder's "as shot" white balance divides it out again.
  std::array<double, 3> as_shot_neutral = {1.0, 1.0, 1.0};
  int orientation = 1;
  // DefaultCropOrigin and DefaultCropSize (x, y, width, height), written as the DNG's crop of
  // the picture area when given.
  std::optional<std::array<std::uint32_t, 4>> default_crop;
  // A complete JPEG file stored as the preview image in a SubIFD.
  std::optional<std::vector<std::uint8_t>> preview_jpeg;
};

// `linear` holds linear-light values in [0, 1]; width and height should be even. Keep the mosaic
// (value x neutral) below 0.75: above that LibRaw's default adjust_maximum_thr takes the brightest
// sample as the white level and rescales the whole picture.
std::vector<std::uint8_t> dng_bytes(const develop::Image& linear, const DngOptions& options = {});
void write_dng(const std::filesystem::path& path, const develop::Image& linear,
               const DngOptions& options = {});

}  // namespace trevane::testing
