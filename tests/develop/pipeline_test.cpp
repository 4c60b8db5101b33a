#include "develop/pipeline.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "develop/colour.hpp"
#include "develop/image_io.hpp"
#include "develop/lens.hpp"
#include "develop/lut.hpp"
#include "develop/parallel.hpp"
#include "develop/sigmoid.hpp"
#include "support/fixtures.hpp"

namespace trevane::develop {
namespace {

namespace fs = std::filesystem;

TEST(AutoDevelop, RetouchingOffOnlyClipsAndReportsNeutralDosage) {
  Image img(4, 2, 0.5f);
  img.at(0, 0, 0) = 1.7f;
  img.at(1, 0, 2) = -0.2f;
  DevelopOptions o;
  o.adjust_enabled = false;
  Metrics m;
  const Image out = auto_develop(img.clone(), o, &m);
  EXPECT_EQ(out.at(0, 0, 0), 1.0f);
  EXPECT_EQ(out.at(1, 0, 2), 0.0f);
  EXPECT_EQ(out.at(3, 1, 1), 0.5f);
  // The dump is compared as text, so the order of the two entries and their ".0" count as well.
  EXPECT_EQ(m.to_json().dump(), R"({"gain":1.0,"shadow_lift":0.0})");
}

TEST(AutoDevelop, DefaultEngineWritesItsDosageInOrder) {
  const Image img = testing::synthetic_photo(600, 400);
  Metrics m;
  SceneHints hints;
  hints.scene_bv = 4.94;
  const Image out = auto_develop(img.clone(), DevelopOptions{}, &m, hints);
  std::vector<std::string> keys;
  for (const auto& e : m.entries()) keys.push_back(e.first);
  // Guards the index below: with fewer than four keys the unsigned subtraction would wrap around.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys[keys.size() - 4], "gain");
  // The hint of 4.94 is reported to one decimal, as 4.9.
  EXPECT_EQ(m.number("tone_bv"), 4.9);
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_GE(out.data()[i], 0.0f);
    ASSERT_LE(out.data()[i], 1.0f);
  }
}

// The sigmoid engine takes its steps row by row in two passes over the photo: the result must be
// that of each correction in turn on the whole photo, to the bit, on one thread and on three,
// with or without warmth, saturation and defringe (77 rows: blocks of rows with a ragged end).
TEST(AutoDevelop, SigmoidEngineIsItsCorrectionsInTurn) {
  // The tall photo is taken in several ranges of rows on three threads, each starting below a
  // row that another thread is changing.
  for (const Image& photo :
       {testing::synthetic_photo(203, 77, 3), testing::synthetic_photo(100, 2000, 5)}) {
    struct Case {
      double warmth, saturation, defringe;
    };
    for (const Case c : {Case{0.0, 1.08, 0.5}, Case{0.4, 1.0, 0.9}, Case{-0.3, 1.3, 0.0}}) {
      DevelopOptions o;
      o.warmth = c.warmth, o.saturation = c.saturation, o.defringe = c.defringe;
      Metrics m;
      Image expected = auto_ca_correct(photo.clone(), &m);
      expected = sigmoid_tone(std::move(expected), o, m, std::nullopt, Source::raw);
      expected = apply_warmth(std::move(expected), o.warmth);
      expected = apply_saturation_within_range(std::move(expected),
                                               sigmoid_saturation_for(o.saturation, Source::raw));
      expected = clipped(defringe(std::move(expected), o.defringe));
      for (int threads : {1, 3}) {
        set_pixel_threads(threads);
        const Image out = auto_develop(photo.clone(), o);
        // The 8-bit result, quantised row by row inside the engine's last pass.
        const Image8 px = auto_develop8(photo.clone(), o);
        set_pixel_threads(1);
        ASSERT_EQ(out.size(), expected.size());
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0)
            << "warmth " << c.warmth << " saturation " << c.saturation << " defringe " << c.defringe
            << " on " << threads << " threads, " << photo.height() << " rows";
        const Image8 q = quantise(expected);
        ASSERT_EQ(px.size(), q.size());
        EXPECT_EQ(std::memcmp(px.data(), q.data(), q.size()), 0)
            << "8-bit, warmth " << c.warmth << " defringe " << c.defringe << " on " << threads
            << " threads, " << photo.height() << " rows";
      }
    }
  }
}

TEST(Export, SharpeningNeverPushesLumaPastTheClampBounds) {
  // Grey columns at 240, 252 and 3 beside hard edges: sharpening would overshoot each.
  Image img(60, 20, 0.0f);
  const float levels[3] = {240 / 255.0f, 252 / 255.0f, 3 / 255.0f};
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 60; ++x) {
      const int band = x / 10;
      const float v = band % 2 == 1 ? levels[band / 2] : (band == 4 ? 1.0f : 0.35f);
      for (int c = 0; c < 3; ++c) img.at(x, y, c) = v;
    }
  DevelopOptions o;
  o.clarity = 1.0;
  const Image8 out = export_pixels(img.clone(), o);
  for (int y = 0; y < 20; ++y) {
    for (int x = 10; x < 20; ++x) EXPECT_LE(out.at(x, y, 1), 247 + 1) << x;  // YCbCr rounding
    for (int x = 30; x < 40; ++x) EXPECT_LE(out.at(x, y, 1), 252 + 1) << x;
    for (int x = 50; x < 60; ++x) EXPECT_GE(out.at(x, y, 1), 3 - 1) << x;
  }
  // Nothing to sharpen: the quantised pixels are encoded as they are, without YCbCr.
  o.clarity = 0.001;
  o.sharpen = false;
  const Image8 plain = export_pixels(img.clone(), o), q = quantise(img);
  EXPECT_TRUE(std::equal(plain.data(), plain.data() + plain.size(), q.data()));
}
}  // namespace
}  // namespace trevane::develop
