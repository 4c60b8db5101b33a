// Real race photos at a size where a crop never leaves too few pixels to sell, so the crop
// decision takes part in what the preview tests compare. The copies go to the test's own
// temporary folder, never beside the fixtures.
#pragma once

#include <filesystem>
#include <string>

#include "develop/image_io.hpp"
#include "develop/resample.hpp"

namespace trevane::preview {

inline constexpr int REDUCED_SIDE = 1800;

inline std::filesystem::path reduced_copy(const std::filesystem::path& photo,
                                          const std::filesystem::path& folder) {
  const develop::Decoded8 d = develop::decode_flat(develop::read_file(photo));
  const std::filesystem::path copy = folder / ("reduced_" + photo.stem().string() + ".jpg");
  develop::write_file_atomic(
      copy, develop::encode_jpeg(develop::fit_within(d.image, REDUCED_SIDE), 92, std::nullopt));
  return copy;
}

}  // namespace trevane::preview
