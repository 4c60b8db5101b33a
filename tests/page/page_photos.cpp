// page-photos: fills a folder with the photos the page's browser tests show. Each argument is a
// file name; its extension chooses the format (JPEG, PNG, WebP, or a Bayer DNG that LibRaw really
// decodes). A name written "broken:NAME" gets bytes no decoder accepts, so the preview of that
// photo fails the way a corrupt card file would; "soft:NAME" gets a JPEG without a single edge,
// the way a photo focused far behind its subject looks to the sharpness check. Names are taken
// as they are, whatever they hold, which is how the tests drop hostile file names into the
// folder.
// Usage: page-photos DIR [--size WxH] NAME...
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "develop/image.hpp"
#include "develop/image_io.hpp"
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

// Smooth gradients and a light disc with a long falloff: nothing for a Laplacian to find. The
// disc sits a little apart for each seed, so two soft photos are two photos, not one file twice.
void write_soft(const fs::path& path, int width, int height, unsigned seed) {
  trevane::develop::Image img(width, height);
  const float cx = (0.45f + 0.002f * static_cast<float>(seed % 101)) * width, cy = 0.45f * height,
              r = 0.35f * std::min(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float fx = static_cast<float>(x) / width, fy = static_cast<float>(y) / height;
      const float d2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (r * r);
      const float glow = 0.35f * std::exp(-d2);
      float* p = &img.at(x, y);
      p[0] = 0.2f + 0.4f * fx + glow;
      p[1] = 0.25f + 0.3f * fy + glow;
      p[2] = 0.4f + 0.2f * (1.0f - fx) + 0.5f * glow;
    }
  }
  trevane::develop::write_file_atomic(
      path, trevane::develop::encode_jpeg(trevane::develop::quantise(img), 92, std::nullopt));
}

// Each name its own photo, whichever call of this program writes it: the agent takes two files
// with the same bytes for one photo under two names.
unsigned seed_of(const std::string& name) {
  std::uint32_t h = 2166136261u;
  for (const unsigned char c : name) h = (h ^ c) * 16777619u;
  return h;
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
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) return 2;
      continue;
    }
    const unsigned seed = seed_of(name);
    try {
      if (name.rfind("broken:", 0) == 0) {
        std::ofstream out(dir / name.substr(7), std::ios::binary);
        if (!(out << "not a photo at all\n")) throw std::runtime_error("cannot write the file");
      } else if (name.rfind("soft:", 0) == 0) {
        write_soft(dir / name.substr(5), width, height, seed);
      } else if (fs::path(name).extension() == ".dng") {
        write_raw(dir / name, width & ~1, height & ~1, seed);
      } else {
        trevane::testing::write_photo(dir / name, width, height, seed);
      }
    } catch (const std::exception& e) {
      std::cerr << "page-photos: " << name << ": " << e.what() << "\n";
      return 1;
    }
  }
  return 0;
}
