#include "support/fixtures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>

#include "develop/image_io.hpp"

namespace trevane::testing {

std::optional<std::filesystem::path> fixtures_dir() {
  std::filesystem::path p = TREVANE_FIXTURES_DIR;
  if (const char* env = std::getenv("TREVANE_FIXTURES")) p = env;
  // With an error code, a missing or unreadable path counts as absent instead of throwing.
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return p;
  return std::nullopt;
}

std::vector<std::filesystem::path> race_fixtures() {
  std::vector<std::filesystem::path> photos;
  const auto dir = fixtures_dir();
  std::error_code ec;
  if (!dir) return photos;
  for (std::filesystem::directory_iterator it(*dir / "race", ec), end; !ec && it != end;
       it.increment(ec))
    if (develop::is_image(it->path())) photos.push_back(it->path());
  std::sort(photos.begin(), photos.end());
  return photos;
}

TempDir::TempDir() {
  // The pid separates test processes that run together, the counter separates folders within one.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("trevane-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Pids are reused, so a folder left by an earlier process may have this name.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // A destructor must not throw, so a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

develop::Image synthetic_photo(int width, int height, unsigned seed) {
  develop::Image img(width, height);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // The centre is drawn x first, then y; swapping them changes the picture for a given seed.
  const float cx = u(rng) * width, cy = u(rng) * height, r = 0.2f * std::min(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float* p = &img.at(x, y);
      const float fx = static_cast<float>(x) / width, fy = static_cast<float>(y) / height;
      p[0] = 0.15f + 0.6f * fx;
      p[1] = 0.2f + 0.5f * fy;
      p[2] = 0.35f + 0.3f * (1.0f - fx) * fy;
      const float dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy < r * r) {
        p[0] = 0.85f;
        p[1] = 0.7f;
        p[2] = 0.55f;
      }
      // Integer division makes 37 x 29 pixel tiles, and those on every seventh diagonal are
      // darkened.
      if (((x / 37) + (y / 29)) % 7 == 0) {
        p[0] *= 0.3f;
        p[1] *= 0.3f;
        p[2] *= 0.3f;
      }
    }
  }
  return img;
}

}  // namespace trevane::testing
