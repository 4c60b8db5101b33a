// RAW loading through LibRaw on DNGs written from known images, and on real camera files.
//
// The synthetic DNG's colour matrix makes the sensor space linear sRGB, so a decoded pixel is the
// written linear value through the camera white balance and LibRaw's BT.709 output curve. At half
// size each 2 x 2 Bayer block becomes one pixel without interpolation, so inside a flat region the
// only error is 16-bit rounding and LibRaw's own construction of the curve (its toe joins the power
// segment at a slightly different point than the published constants): 0.003 covers both, and a
// wrong white balance, matrix or curve is off by far more.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "develop/image_io.hpp"
#include "develop/options.hpp"
#include "support/dng_writer.hpp"
#include "support/fixtures.hpp"

namespace trevane::develop {
namespace {

namespace fs = std::filesystem;
constexpr float kTolerance = 0.003f;

float bt709(float linear) {
  return linear < 0.018f ? 4.5f * linear : 1.099f * std::pow(linear, 0.45f) - 0.099f;
}

// What the decoder gives for a linear value written into the DNG: its fixed gain, then BT.709.
float decoded(float linear) {
  return bt709(RAW_DECODE_GAIN * linear);
}

// Left half one colour, right half another.
Image two_regions(int w, int h, std::array<float, 3> left, std::array<float, 3> right) {
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img.at(x, y, c) = x < w / 2 ? left[c] : right[c];
  return img;
}

void expect_pixel(const Image& img, int x, int y, std::array<float, 3> want) {
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(img.at(x, y, c), want[c], kTolerance) << "pixel " << x << "," << y << " c" << c;
}

TEST(LoadRaw, FlatColourDngDecodesToItsColourAtHalfSize) {
  testing::TempDir dir;
  const std::array<float, 3> colour = {0.6f, 0.3f, 0.1f};
  testing::write_dng(dir / "flat.dng", two_regions(64, 48, colour, colour));

  const Loaded l = load_raw(dir / "flat.dng", true);
  ASSERT_EQ(l.image.width(), 32);
  ASSERT_EQ(l.image.height(), 24);
  for (auto [x, y] : {std::pair{0, 0}, {31, 23}, {15, 12}})
    expect_pixel(l.image, x, y, {decoded(0.6f), decoded(0.3f), decoded(0.1f)});
}

TEST(LoadRaw, TwoRegionsKeepTheirLayoutAndGreyStaysNeutral) {
  testing::TempDir dir;
  // The camera saw neutral at (0.5, 1, 0.7): red and blue were recorded weaker, and the as-shot
  // white balance must bring grey back to grey. LibRaw scales so the largest multiplier is 1,
  // which would leave the level at 0.5 of the written one; the decoder undoes that, so grey keeps
  // its written level (through the fixed gain) whatever the light's colour.
  testing::DngOptions options;
  options.as_shot_neutral = {0.5, 1.0, 0.7};
  testing::write_dng(dir / "regions.dng",
                     two_regions(64, 48, {0.7f, 0.7f, 0.7f}, {0.2f, 0.2f, 0.2f}), options);

  const Loaded l = load_raw(dir / "regions.dng", true);
  ASSERT_EQ(l.image.width(), 32);
  for (int y : {0, 12, 23}) {
    expect_pixel(l.image, 4, y, {decoded(0.7f), decoded(0.7f), decoded(0.7f)});
    expect_pixel(l.image, 27, y, {decoded(0.2f), decoded(0.2f), decoded(0.2f)});
  }
  // The edge stays where it was.
  EXPECT_GT(l.image.at(15, 10, 1), l.image.at(16, 10, 1) + 0.5f * (decoded(0.35f) - decoded(0.1f)));
}

TEST(LoadRaw, FullResolutionAndOrientation) {
  testing::TempDir dir;
  const Image img = two_regions(64, 48, {0.7f, 0.7f, 0.7f}, {0.05f, 0.05f, 0.05f});
  testing::write_dng(dir / "landscape.dng", img);
  testing::DngOptions turned;
  turned.orientation = 6;
  testing::write_dng(dir / "turned.dng", img, turned);

  const Loaded full = load_raw(dir / "landscape.dng", false);
  EXPECT_EQ(full.image.width(), 64);
  EXPECT_EQ(full.image.height(), 48);

  // Orientation 6: the stored left (bright) half ends up on top.
  const Loaded upright = load_raw(dir / "turned.dng", true);
  ASSERT_EQ(upright.image.width(), 24);
  ASSERT_EQ(upright.image.height(), 32);
  EXPECT_NEAR(upright.image.at(12, 4, 1), decoded(0.7f), kTolerance);
  EXPECT_NEAR(upright.image.at(12, 28, 1), decoded(0.05f), kTolerance);
}

// A DNG whose preview is a flat grey JPEG of the given size, without EXIF of its own.
fs::path dng_with_preview(const testing::TempDir& dir, const std::string& name, int preview_w,
                          int preview_h) {
  testing::DngOptions options;
  options.preview_jpeg = encode_jpeg(Image8(preview_w, preview_h, 200), 90, std::nullopt);
  testing::write_dng(dir / name, two_regions(64, 48, {0.1f, 0.1f, 0.1f}, {0.1f, 0.1f, 0.1f}),
                     options);
  return dir / name;
}

TEST(LoadImage, EmbeddedJpegIsUsedOnlyWithoutAdjustmentAndWhenLargeEnough) {
  testing::TempDir dir;
  const fs::path large = dng_with_preview(dir, "large.dng", 2000, 1200);
  const fs::path small = dng_with_preview(dir, "small.dng", 1999, 1200);
  const float preview_level = 200.0f / 255.0f, raw_level = decoded(0.1f);

  DevelopOptions camera;
  camera.adjust_enabled = false;
  const Loaded from_preview = load_image(large, camera);
  EXPECT_EQ(from_preview.image.width(), 2000);
  EXPECT_NEAR(from_preview.image.at(1000, 600, 1), preview_level, 2.0f / 255.0f);

  struct Case {
    const char* name;
    fs::path file;
    bool adjust;
  };
  for (const Case& c : {Case{"small preview", small, false}, Case{"adjusting", large, true}}) {
    SCOPED_TRACE(c.name);
    DevelopOptions options;
    options.adjust_enabled = c.adjust;
    const Loaded l = load_image(c.file, options);
    EXPECT_EQ(l.image.width(), 32);
    EXPECT_NEAR(l.image.at(10, 10, 1), raw_level, kTolerance);
    // The preview's EXIF (LibRaw adds one from the RAW's own tags when the JPEG has none).
    ASSERT_TRUE(l.exif);
    EXPECT_EQ(exif_orientation(*l.exif), 1);
  }

  EXPECT_TRUE(raw_embedded_jpeg(large));
  EXPECT_FALSE(raw_embedded_jpeg(dir / "missing.dng"));
  EXPECT_FALSE(load_raw_embedded(small));
}

TEST(LoadRaw, DamagedFilesFailWithAClearMessage) {
  testing::TempDir dir;
  const auto dng = testing::dng_bytes(two_regions(64, 48, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}));
  const auto write = [&](const char* name, std::size_t keep) {
    std::ofstream f(dir / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(dng.data()), static_cast<std::streamsize>(keep));
    return dir / name;
  };
  struct Case {
    fs::path file;
    const char* message;
  };
  const Case cases[] = {
      {write("cut.dng", dng.size() / 2), "RAW illisible (fichier tronqué ou endommagé) : cut.dng"},
      {write("header.dng", 16), "RAW illisible (fichier tronqué ou endommagé) : header.dng"},
  };
  for (const auto& c : cases) {
    try {
      load_raw(c.file, true);
      ADD_FAILURE() << c.file << ": no error";
    } catch (const ImageError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A grey picture area inside a magenta border of sensor edge, as a DNG's DefaultCrop declares it.
Image bordered(int w, int h, const std::array<std::uint32_t, 4>& area) {
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool inside = x >= int(area[0]) && x < int(area[0] + area[2]) && y >= int(area[1]) &&
                          y < int(area[1] + area[3]);
      const float g = 0.1f + 0.4f * float(x + 2 * y) / float(w + 2 * h);
      const std::array<float, 3> v = inside ? std::array{g, g, g} : std::array{0.7f, 0.0f, 0.7f};
      for (int c = 0; c < 3; ++c) img.at(x, y, c) = v[c];
    }
  return img;
}

TEST(LoadRaw, DefaultCropLeavesNoBorderInAnyOrientationOrSize) {
  testing::TempDir dir;
  // Uneven margins (8 left, 16 right, 4 top, 8 bottom), so a crop turned the wrong way shows.
  const std::array<std::uint32_t, 4> area = {8, 4, 40, 36};
  for (const bool half : {true, false}) {
    SCOPED_TRACE(half ? "half size" : "full size");
    std::optional<Image8> upright;
    for (const int orientation : {1, 3, 6, 8}) {
      SCOPED_TRACE("orientation " + std::to_string(orientation));
      testing::DngOptions options;
      options.default_crop = area;
      options.orientation = orientation;
      const fs::path path = dir / ("crop" + std::to_string(orientation) + ".dng");
      testing::write_dng(path, bordered(64, 48, area), options);
      const Image8 px = quantise(load_raw(path, half).image);
      const int w = half ? 20 : 40, h = half ? 18 : 36;
      const bool turned = orientation >= 5;
      ASSERT_EQ(px.width(), turned ? h : w);
      ASSERT_EQ(px.height(), turned ? w : h);
      // Not one pixel of the magenta edge: every pixel is grey (at full size, beyond the two
      // pixels the demosaicing reads across the boundary of this synthetic, knife-sharp edge).
      const int inset = half ? 0 : 2;
      int coloured = 0;
      for (int y = inset; y < px.height() - inset; ++y)
        for (int x = inset; x < px.width() - inset; ++x)
          coloured += std::abs(px.at(x, y, 0) - px.at(x, y, 1)) > 12;
      EXPECT_EQ(coloured, 0);
      // The same picture, turned as the file says.
      if (orientation == 1) {
        upright = px.clone();
      } else {
        const Image8 want = apply_orientation(upright->clone(), orientation);
        EXPECT_EQ(0, std::memcmp(px.data(), want.data(), want.size()));
      }
    }
  }
}

TEST(LoadRaw, RealCameraFiles) {
  TREVANE_REQUIRE_FIXTURES(fixtures);
  struct Case {
    const char* file;
    int width, height;
    bool exif;
  };
  // Half-size dimensions of the picture area each file declares (the Canons' sensor image area,
  // the Blackmagic's DefaultCrop; the 6D's covers its whole frame); EXIF only where the preview
  // is a JPEG.
  const Case cases[] = {
      {"Canon_EOS30D_hilltop_horizon.CR2", 1752, 1167, true},
      {"Canon_EOS6D_linear_photoprism.dng", 1224, 816, true},
      {"Canon_PowerShot_G2_colorchecker_dcc.CRW", 1136, 852, true},
      {"Blackmagic_PocketCinema4K_imageio.dng", 2048, 1080, false},
      {"Kodak_DC50_city_magicknet.KDC", 384, 256, false},
      {"edge/Nikon_COOLSCAN_scanner_imageio.nef", 869, 593, false},
      {"edge/Nikon_D500_lossyDNG_nearblack_magicknet.dng", 600, 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Loaded l = load_raw(fixtures / "raw" / c.file, true);
    EXPECT_EQ(l.image.width(), c.width);
    EXPECT_EQ(l.image.height(), c.height);
    EXPECT_EQ(l.exif.has_value(), c.exif);
    const auto [lo, hi] = std::minmax_element(l.image.data(), l.image.data() + l.image.size());
    EXPECT_GE(*lo, 0.0f);
    EXPECT_LE(*hi, 1.0f);
  }

  // The 30D's preview is a real camera JPEG: its EXIF gives the brightness of the scene
  // (ISO 640, 1/400 s, f/22: a bright daylight view).
  const Loaded canon = load_raw(fixtures / "raw" / "Canon_EOS30D_hilltop_horizon.CR2", true);
  EXPECT_NEAR(*exif_bv(canon.exif), std::log2(22.0 * 22.0 * 400) - std::log2(640 / 3.125), 0.05);

  for (const char* bad :
       {"edge/GoPro_Hero7Black_dcc_UNSUPPORTED.GPR", "edge/Nikon_D70s_JPEG_misnamed_as.nef"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(load_raw(fixtures / "raw" / bad, true), ImageError);
    DevelopOptions camera;
    camera.adjust_enabled = false;
    EXPECT_THROW(load_image(fixtures / "raw" / bad, camera), ImageError);
  }
}

}  // namespace
}  // namespace trevane::develop
