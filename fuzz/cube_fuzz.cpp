// The .cube reader: a look comes from anywhere (a download, the panel's import) and is parsed as
// the photographer picks it. A refusal (LutError) is the right answer to garbage; a table that is
// accepted is then applied, since its size and values decide where apply_lut reads.
#include <cstdint>
#include <string>

#include "develop/lut.hpp"
#include "harness.hpp"

using namespace trevane::develop;

namespace {

// Every level of each channel at least once, so every grid cell's corners are read.
Image8 all_levels() {
  Image8 img(256, 3);
  for (int x = 0; x < 256; ++x)
    for (int y = 0; y < 3; ++y) {
      std::uint8_t* p = &img.at(x, y);
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y == 0 ? x : 255 - x);
      p[2] = static_cast<std::uint8_t>(y == 2 ? x : (x * 7) & 255);
    }
  return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Lut3D lut;
  try {
    lut = parse_cube(std::string(reinterpret_cast<const char*>(data), size), "fuzz.cube");
  } catch (const LutError&) {
    return 0;
  }
  if (lut.size < 2 ||
      lut.table.size() != static_cast<std::size_t>(lut.size) * lut.size * lut.size * 3)
    __builtin_trap();  // accepted, yet not a table apply_lut can read
  static const Image8 levels = all_levels();
  apply_lut(levels, lut, 1.0);
  apply_lut(levels, lut, 0.4);
  return 0;
}
