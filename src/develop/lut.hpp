// 3D colour looks in the .cube text format, parsed once per path for the life of the process and
// applied to 8-bit pixels by trilinear interpolation.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "develop/image.hpp"

namespace trevane::develop {

class LutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Lut3D {
  int size = 0;
  // size^3 RGB triples, red index fastest, then green, then blue.
  std::vector<float> table;
};

// Parses .cube text; `name` only serves the error messages.
Lut3D parse_cube(const std::string& text, const std::string& name);
// Through the process-wide cache keyed by the path's text; safe under concurrent use. A file
// replaced or rewritten on disk (another time or size) is read again.
std::shared_ptr<const Lut3D> load_lut(const std::filesystem::path& path);

// LUT applied to every pixel; strength >= 1 gives the LUT result, otherwise
// floor(a + s (b - a)) clipped to [0, 255].
Image8 apply_lut(const Image8& img, const Lut3D& lut, double strength);

}  // namespace trevane::develop
