// page-photos: fills a folder with the photos the page's browser tests show. Each argument is a
// file name; its extension chooses the format (JPEG, PNG, WebP, or a Bayer DNG that LibRaw really
// decodes). A name written "broken:NAME" gets bytes no decoder accepts, so the preview of that
// photo fails the way a corrupt card file would. Names are taken as they are, whatever they hold,
// which is how the tests drop hostile file names into the folder.
// Usage: page-photos DIR [--size WxH] NAME...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "develop/image.hpp"
#include "support/dng_writer.hpp"
#include "support/fixtures.hpp"
#include "support/image_files.hpp"

namespace fs = std::filesystem;

namespace {

void write_raw(const fs::path& path, int width, int height, unsigned seed) {
  trevane::develop::Image linear = trevane::testing::synthetic_photo(width, height, seed);
  // Kept well below the sensor's clipping point (see the writer's note on adjust_maximum_thr).
  float* v = linear.data();
  for (std::size_t i = 0; i < linear.size(); ++i) v[i] *= 0.6f;
  trevane::testing::write_dng(path, linear);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: page-photos DIR [--size WxH] NAME...\n";
    return 2;
  }
  const fs::path dir = argv[1];
  int width = 900, height = 600;
  fs::create_directories(dir);
  unsigned seed = 1;
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) return 2;
      continue;
    }
    try {
      if (name.rfind("broken:", 0) == 0) {
        std::ofstream(dir / name.substr(7), std::ios::binary) << "not a photo at all\n";
      } else if (fs::path(name).extension() == ".dng") {
        write_raw(dir / name, width & ~1, height & ~1, seed);
      } else {
        trevane::testing::write_photo(dir / name, width, height, seed);
      }
    } catch (const std::exception& e) {
      std::cerr << "page-photos: " << name << ": " << e.what() << "\n";
      return 1;
    }
    ++seed;
  }
  return 0;
}
