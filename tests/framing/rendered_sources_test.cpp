// Photos that arrive already rendered (camera JPEGs, PNG, WebP) keep their brightness: the chain
// gain that a dark RAW decode needs must not leave a well-exposed JPEG a stop too bright.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "develop/image_io.hpp"
#include "develop/metrics.hpp"
#include "develop/options.hpp"
#include "develop/pipeline.hpp"
#include "framing/develop_file.hpp"
#include "support/fixtures.hpp"

namespace trevane::framing {
namespace {

namespace fs = std::filesystem;
using develop::Image8;

struct Brightness {
  double median;   // of the 8-bit luma, 0..255
  double clipped;  // share of pixels with a channel at 255, in percent
};

Brightness brightness(const Image8& img) {
  std::array<std::size_t, 256> hist{};
  std::size_t clipped = 0;
  const std::size_t n = img.pixel_count();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = img.data() + 3 * i;
    const double y = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    ++hist[static_cast<std::size_t>(std::lround(y))];
    clipped += (p[0] == 255 || p[1] == 255 || p[2] == 255) ? 1 : 0;
  }
  std::size_t seen = 0, level = 0;
  while (level < 255 && (seen += hist[level]) < (n + 1) / 2) ++level;
  return {static_cast<double>(level), 100.0 * static_cast<double>(clipped) / n};
}

Brightness brightness_of(const fs::path& jpeg) {
  return brightness(develop::decode_flat(develop::read_file(jpeg)).image);
}

// The tone engine alone, as the pipeline runs it: no crop, levelling or blur check in the way.
develop::DevelopOptions tone_only() {
  develop::DevelopOptions o;
  o.crop_enabled = o.straighten_enabled = o.blur_check = false;
  return o;
}

// Daylight race and sports photos whose camera exposure is right.
std::vector<fs::path> daylight_jpegs(const fs::path& fixtures) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fixtures / "race"))
    if (develop::is_image(e.path()) && !develop::is_raw(e.path())) out.push_back(e.path());
  for (const char* name : {"aic_football_players_coach.jpg", "coco196141_baseball_batter_catcher.jpg",
                           "coco415_tennis_serve_portrait.jpg"})
    if (fs::exists(fixtures / "people" / name)) out.push_back(fixtures / "people" / name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RenderedSources, WellExposedJpegsKeepTheirBrightness) {
  TREVANE_REQUIRE_FIXTURES(fixtures);
  const auto photos = daylight_jpegs(fixtures);
  if (photos.empty()) GTEST_SKIP() << "no daylight JPEG fixtures";
  testing::TempDir dir;
  for (const auto& src : photos) {
    const fs::path out = dir / (src.stem().string() + ".jpg");
    develop_file(src, out, tone_only());
    const Brightness before = brightness_of(src), after = brightness_of(out);
    std::printf("%-45s median %3.0f -> %3.0f   clipped %5.2f%% -> %5.2f%%\n",
                src.filename().c_str(), before.median, after.median, before.clipped, after.clipped);
    EXPECT_GE(after.median, 0.85 * before.median) << src.filename();
    EXPECT_LE(after.median, 1.25 * before.median) << src.filename();
    EXPECT_LE(after.clipped, before.clipped + 1.0) << src.filename();
  }
}

// A race photo a stop and a half under is brought back near the original, in every flat format.
TEST(RenderedSources, UnderexposedJpegIsBroughtBack) {
  TREVANE_REQUIRE_FIXTURES(fixtures);
  const fs::path src = fixtures / "race" / "0056-IMG_0079.JPG";
  if (!fs::exists(src)) GTEST_SKIP() << "race fixture absent";
  Image8 dark = develop::decode_flat(develop::read_file(src)).image;
  const float scale = std::pow(2.0f, -1.5f);
  std::array<std::uint8_t, 256> lut{};
  for (int v = 0; v < 256; ++v) {
    const double lin = std::pow((v / 255.0 + 0.055) / 1.055, 2.4) * scale;
    const double enc = lin <= 0.0031308 ? 12.92 * lin : 1.055 * std::pow(lin, 1 / 2.4) - 0.055;
    lut[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(std::lround(255 * enc));
  }
  for (std::size_t i = 0; i < 3 * dark.pixel_count(); ++i) dark.data()[i] = lut[dark.data()[i]];

  testing::TempDir dir;
  const double original = brightness_of(src).median;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {{"dark.jpg", develop::encode_jpeg(dark, 95, std::nullopt)},
                        {"dark.png", develop::encode_png(dark)}};
  for (const auto& c : cases) {
    develop::write_file_atomic(dir / c.name, c.bytes);
    develop_file(dir / c.name, dir / ("out-" + std::string(c.name) + ".jpg"), tone_only());
    const double median = brightness_of(dir / ("out-" + std::string(c.name) + ".jpg")).median;
    std::printf("%s: original %.0f, darkened %.0f, developed %.0f\n", c.name, original,
                brightness(dark).median, median);
    EXPECT_GE(median, 0.8 * original) << c.name;
    EXPECT_LE(median, 1.25 * original) << c.name;
  }
}

// A dark scene stays dark: with no EXIF to tell night from underexposure the brightening stops
// at its usual bound, and a dark brightness value forbids any.
TEST(RenderedSources, NightIsNotPushedUpBeyondItsBound) {
  develop::Image night(96, 64);
  for (std::size_t i = 0; i < 3 * night.pixel_count(); ++i) night.data()[i] = 0.04f;
  struct Case {
    std::optional<double> bv;
    double most_ev;
  };
  for (const Case c : {Case{std::nullopt, 1.6}, Case{-2.0, 0.0}}) {
    develop::Metrics m;
    develop::SceneHints hints;
    hints.scene_bv = c.bv;
    hints.source = develop::Source::display_referred;
    develop::auto_develop(night.clone(), tone_only(), &m, hints);
    EXPECT_LE(m.number("sigmoid_corr_ev"), c.most_ev);
  }
}

}  // namespace
}  // namespace trevane::framing
