// A photo in Adobe RGB develops like its sRGB original, and one with a profile that cannot be used
// develops as sRGB with a warning, end to end through develop_file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "develop/colour_management.hpp"
#include "develop/image_io.hpp"
#include "framing/develop_file.hpp"
#include "support/colour_files.hpp"
#include "support/fixtures.hpp"

namespace trevane::framing {
namespace {

using namespace develop;
namespace fs = std::filesystem;

DevelopOptions scene_off() {
  DevelopOptions o;
  o.crop_enabled = false;
  o.straighten_enabled = false;
  o.blur_check = false;
  o.subject_exposure = false;
  return o;
}

Image8 developed(const fs::path& src, const fs::path& dest) {
  develop_file(src, dest, scene_off());
  return decode_flat(read_file(dest)).image;
}

int p95_difference(const Image8& a, const Image8& b) {
  std::vector<int> d(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) d[i] = std::abs(int(a.data()[i]) - int(b.data()[i]));
  std::nth_element(d.begin(), d.begin() + d.size() * 95 / 100, d.end());
  return d[d.size() * 95 / 100];
}

double mean_saturation(const Image8& img) {
  double sum = 0;
  for (std::size_t i = 0; i < img.pixel_count(); ++i) {
    const std::uint8_t* p = img.data() + 3 * i;
    sum += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
  }
  return sum / double(img.pixel_count());
}

// The photo's pixels: a race photo when the fixtures are there, a synthetic one otherwise.
Image8 source_pixels() {
  if (const auto dir = testing::fixtures_dir()) {
    const fs::path race = *dir / "race" / "0009-IMG_0027.JPG";
    if (fs::exists(race)) return decode_flat(read_file(race)).image;
  }
  return quantise(testing::synthetic_photo(900, 600, 3));
}

TEST(ColourManagedDevelop, AdobeRgbCopyDevelopsLikeItsSrgbOriginal) {
  testing::TempDir dir;
  const Image8 original = source_pixels();
  const Image8 adobe = testing::from_srgb(original, adobe_rgb_icc_profile());
  write_file_atomic(dir / "srgb.jpg", encode_jpeg(original, 95, std::nullopt));
  write_file_atomic(dir / "adobe.jpg",
                    encode_jpeg(adobe, 95, std::nullopt, adobe_rgb_icc_profile()));
  write_file_atomic(dir / "adobe-as-srgb.jpg", encode_jpeg(adobe, 95, std::nullopt));

  const Image8 want = developed(dir / "srgb.jpg", dir / "out-srgb.jpg");
  const Image8 got = developed(dir / "adobe.jpg", dir / "out-adobe.jpg");
  const Image8 unmanaged = developed(dir / "adobe-as-srgb.jpg", dir / "out-unmanaged.jpg");
  ASSERT_EQ(got.width(), want.width());
  EXPECT_LE(p95_difference(got, want), 6);
  EXPECT_NEAR(mean_saturation(got) / mean_saturation(want), 1.0, 0.03);
  // The same file read as if it were sRGB: what the managed decode is there to prevent.
  EXPECT_GT(p95_difference(unmanaged, want), 6);
}

TEST(ColourManagedDevelop, UnusableProfileDevelopsAsSrgbWithAWarning) {
  testing::TempDir dir;
  const Image8 original = quantise(testing::synthetic_photo(300, 200, 4));
  const std::vector<std::uint8_t> garbage(900, 0xA5);
  write_file_atomic(dir / "plain.jpg", encode_jpeg(original, 95, std::nullopt));
  write_file_atomic(dir / "broken.jpg", encode_jpeg(original, 95, std::nullopt, garbage));
  const DevelopResult plain = develop_file(dir / "plain.jpg", dir / "a.jpg", scene_off());
  const DevelopResult broken = develop_file(dir / "broken.jpg", dir / "b.jpg", scene_off());
  EXPECT_FALSE(plain.colour_warning);
  ASSERT_TRUE(broken.colour_warning);
  EXPECT_EQ(broken.to_json().at("colour_warning"), *broken.colour_warning);
  const Image8 a = decode_flat(read_file(dir / "a.jpg")).image;
  const Image8 b = decode_flat(read_file(dir / "b.jpg")).image;
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size()));
}

}  // namespace
}  // namespace trevane::framing
