// Shared helpers for tests and benchmarks: where the real photo fixtures live, temporary folders
// that clean up after themselves, and small synthetic images with known content.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "develop/image.hpp"

namespace trevane::testing {

// The shared fixtures folder, or absent when this machine has none.
std::optional<std::filesystem::path> fixtures_dir();
// The race photos of the fixtures in name order; none without the fixtures folder.
std::vector<std::filesystem::path> race_fixtures();

// A fresh folder under the system's temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Smooth colour gradients with a few sharp-edged shapes: deterministic for a given size and seed.
develop::Image synthetic_photo(int width, int height, unsigned seed = 1);

}  // namespace trevane::testing

// Skips the current test when the real fixtures are absent.
#define TREVANE_REQUIRE_FIXTURES(dir_var)                                                       \
  const auto dir_var##_opt = ::trevane::testing::fixtures_dir();                                \
  if (!dir_var##_opt) GTEST_SKIP() << "shared fixtures folder absent: real-photo test skipped"; \
  const std::filesystem::path& dir_var = *dir_var##_opt
