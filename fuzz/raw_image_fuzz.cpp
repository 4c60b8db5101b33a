// Camera RAW files through LibRaw, which only opens paths in the form the loader uses: the bytes
// go to a private scratch file, then through the two ways a RAW is loaded (the half-size decode
// of a default run and the camera's embedded JPEG). ImageError is the answer to garbage. Faults
// inside LibRaw itself show up here too; they are reported upstream with their input.
#include <cstdint>
#include <span>

#include "develop/image_io.hpp"
#include "harness.hpp"

using namespace trevane::develop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static trevane::fuzz::ScratchFile scratch("input.dng");
  const auto& path = scratch.write(std::span<const std::uint8_t>(data, size));
  load_raw_embedded(path);  // never throws: a broken preview means "no preview"
  try {
    const Loaded loaded = load_raw(path, /*half_size=*/true);
    if (loaded.image.empty()) __builtin_trap();
  } catch (const ImageError&) {
  }
  return 0;
}
