// The EXIF readers on what a loader hands them: an APP1 block, a bare TIFF structure or a whole
// JPEG. None of them may ever throw (EXIF never makes a photo fail), so nothing is caught here.
// The orientation is read from blocks before they are sanitised (load_flat does so), so both
// forms are read; a block that comes out of the sanitiser must read back as one.
#include <cstdint>
#include <optional>
#include <span>

#include "develop/exif.hpp"
#include "harness.hpp"

using namespace trevane::develop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  exif_orientation(bytes);
  const std::optional<ExifBlock> clean = sanitize_exif(bytes);
  if (!clean) return 0;
  const int orientation = exif_orientation(*clean);
  if (orientation < 1 || orientation > 8) __builtin_trap();
  exif_bv(clean);
  const ExifBlock resized = update_exif_size(*clean, 3000, 2000);
  if (!sanitize_exif(resized)) __builtin_trap();
  return 0;
}
