// Both tone engines end to end through auto_develop and develop_file: real photos, extreme
// images, concurrency, subject metering and colour profiles that fail a photo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "develop/colour.hpp"
#include "develop/exposure.hpp"
#include "develop/image_io.hpp"
#include "develop/numbers.hpp"
#include "develop/pipeline.hpp"
#include "develop/profile.hpp"
#include "support/fixtures.hpp"
#include "support/npz_writer.hpp"

namespace trevane::develop {
namespace {

namespace fs = std::filesystem;

// Everything else keeps its default. AdaptiveMetricsByPath depends on that: the tone curve runs
// unless a test clears adaptive_tone.
DevelopOptions engine(const char* name) {
  DevelopOptions o;
  o.tone_engine = name;
  return o;
}

// Every value finite and within [0, 1]: what auto_develop hands to the quantiser.
::testing::AssertionResult finite_unit(const Image& img) {
  for (std::size_t i = 0; i < img.size(); ++i) {
    const float v = img.data()[i];
    // The isfinite test is needed for NaN, which compares false against both bounds and would
    // otherwise pass.
    if (!std::isfinite(v) || v < 0.0f || v > 1.0f)
      return ::testing::AssertionFailure() << "value " << v << " at " << i;
  }
  return ::testing::AssertionSuccess();
}

// A missing directory gives an empty list, so callers can decide to skip. Subdirectories are not
// searched.
std::vector<fs::path> photos_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && is_image(e.path())) out.push_back(e.path());
  // Directory iteration order is unspecified; sorting gives the same sequence of photos on every
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ToneEngines, RealPhotosStayFiniteAndInRange) {
  // The macro also declares the local variable fixtures that the next lines use.
  TREVANE_REQUIRE_FIXTURES(fixtures);
  auto photos = photos_in(fixtures / "race");
  const auto people = photos_in(fixtures / "people");
  photos.insert(photos.end(), people.begin(), people.end());
  if (photos.empty()) GTEST_SKIP() << "no race or people photos in the fixtures";
  for (const auto& p : photos) {
    const Loaded l = load_image(p, {});
    for (const char* name : {"sigmoid", "adaptive"}) {
      Metrics m;
      // Each engine gets its own clone, so the second one starts from the loaded pixels and not
      // from the first one's result.
      const Image out = auto_develop(l.image.clone(), engine(name), &m);
      EXPECT_TRUE(finite_unit(out)) << name << " " << p.filename();
      EXPECT_EQ(out.width(), l.image.width());
    }
  }
}

TEST(ToneEngines, ExtremeImagesStayFiniteAndInRange) {
  struct Case {
    const char* name;
    int w, h;
    std::array<float, 3> colour;
  } cases[] = {{"black", 640, 480, {0, 0, 0}},
               {"white", 640, 480, {1, 1, 1}},
               {"red", 640, 480, {1, 0, 0}},
               {"blue", 1200, 900, {0, 0, 1}},
               {"one pixel", 1, 1, {0.3f, 0.5f, 0.7f}},
               {"thin column", 3, 20000, {0.9f, 0.8f, 0.1f}},
               {"thin row", 20000, 3, {0.02f, 0.01f, 0.0f}}};
  // The directory has to outlive the loops, because each run names the profile file inside it.
  testing::TempDir dir;
  testing::write_profile(dir / "p.npz", 3, testing::identity_lattice(3));
  const std::vector<Box> boxes{{0.2, 0.2, 0.5, 0.6}};
  const std::vector<Box> faces{{0.3, 0.25, 0.2, 0.2}};
  // The mask is 64 x 64 whatever the frame size, so each case also covers a mask that does not
  // match its image.
  Plane mask(64, 64, 1.0f);
  for (const auto& c : cases) {
    Image img(c.w, c.h);
    for (std::size_t i = 0; i < img.pixel_count(); ++i)
      for (int ch = 0; ch < 3; ++ch) img.data()[3 * i + ch] = c.colour[ch];
    for (const char* name : {"sigmoid", "adaptive"}) {
      for (const bool tone_curve : {true, false}) {
        // The optional steps are switched on together, so that each of the 7 * 2 * 2 = 28 runs
        // carries its extreme values through the whole chain.
        DevelopOptions o = engine(name);
        o.adaptive_tone = tone_curve;
        o.subject_exposure = true;
        o.face_wb_enabled = true;
        o.vibrance = 0.5;
        o.highlight_rolloff = 1.0;
        o.color_profile = dir / "p.npz";
        // The hints hold pointers, so boxes, faces and mask are declared outside the loops and
        // stay alive during the call. On the one-pixel image the subject box is only 0.5 x 0.6 of
        // a pixel, which must not lead to an invalid value.
        SceneHints hints;
        hints.subject_boxes = &boxes;
        hints.face_boxes = &faces;
        hints.subject_mask = &mask;
        hints.scene_bv = -3.0;
        const Image out = auto_develop(img.clone(), o, nullptr, hints);
        EXPECT_TRUE(finite_unit(out)) << c.name << " " << name << " curve " << tone_curve;
        EXPECT_EQ(out.height(), c.h);
      }
    }
  }
}

TEST(ToneEngines, SameBytesFromTwoThreads) {
  const auto fixtures = testing::fixtures_dir();
  // Without the fixture photo the test still runs, on this synthetic image.
  Image img = testing::synthetic_photo(2400, 1600, 9);
  if (fixtures && fs::exists(*fixtures / "race" / "0040-IMG_0061.JPG"))
    img = load_image(*fixtures / "race" / "0040-IMG_0061.JPG", {}).image;
  testing::TempDir dir;
  testing::write_profile(dir / "p.npz", 17, testing::identity_lattice(17), true);
  for (const char* name : {"sigmoid", "adaptive"}) {
    DevelopOptions o = engine(name);
    o.highlight_rolloff = 0.5;
    o.color_profile = dir / (std::string(name) + ".npz");  // a fresh cache entry per run
    // Each engine gets its own copy, so both threads meet a profile path that has not been used
    // before and the first load happens under concurrency too.
    fs::copy_file(dir / "p.npz", *o.color_profile);
    Image8 out[2];
    // The threads share img only for cloning and write to separate slots of out, so the test needs
    // no lock of its own. The slots are read only after both joins.
    std::thread a([&] { out[0] = quantise(auto_develop(img.clone(), o)); });
    std::thread b([&] { out[1] = quantise(auto_develop(img.clone(), o)); });
    a.join();
    b.join();
    // This has to stop the test on a mismatch, because memcmp reads out[0].size() bytes from both
    // buffers.
    ASSERT_EQ(out[0].size(), out[1].size());
    EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size()), 0) << name;
  }
}

TEST(ToneEngines, AdaptiveMetricsByPath) {
  const Image img = testing::synthetic_photo(900, 600, 6);
  // The metrics tell the two paths apart: the curve writes tone_k and no black, the levels chain
  // writes black and no tone_k. Both write gain and local_tonemap.
  Metrics curve;
  auto_develop(img.clone(), engine("adaptive"), &curve);
  for (const char* key : {"gain", "gain_capped_by_hl", "tone_k", "tone_mid_ev", "local_tonemap"})
    EXPECT_TRUE(curve.contains(key)) << key;
  EXPECT_FALSE(curve.contains("sigmoid_corr_ev"));
  EXPECT_FALSE(curve.contains("black"));

  DevelopOptions chain = engine("adaptive");
  chain.adaptive_tone = false;
  Metrics levels;
  const Image out = auto_develop(img.clone(), chain, &levels);
  EXPECT_TRUE(finite_unit(out));
  for (const char* key : {"gain", "black", "white", "hl_recovery", "shadow_lift", "local_tonemap"})
    EXPECT_TRUE(levels.contains(key)) << key;
  EXPECT_FALSE(levels.contains("tone_k"));
}

// people/exiforg_sony_cybershot_woman_beach.jpg: a woman standing against a bright overcast sky
// and sea, darker than the background that fills most of the frame. The box is the one the
// detectors find for her. Metering on her raises the exposure gain; with the levels chain
// (adaptive_tone off) that shows fully in her brightness, while the adaptive curve pulls the
// anchors back towards the house targets after the gain and keeps only part of it.
TEST(ToneEngines, SubjectMeteringBrightensABacklitSubject) {
  TREVANE_REQUIRE_FIXTURES(fixtures);
  const fs::path photo = fixtures / "people" / "exiforg_sony_cybershot_woman_beach.jpg";
  if (!fs::exists(photo)) GTEST_SKIP() << "backlit subject fixture absent";
  const Loaded l = load_image(photo, {});
  const std::vector<Box> person{{0.1136, 0.1396, 0.1724, 0.8467}};
  SceneHints hints;
  hints.subject_boxes = &person;
  // Both runs are measured the same way, as the median luma inside the person box. The dereference
  // relies on this box yielding a result.
  auto person_luma = [&](const Image& img) { return median(*subject_luma(luma(img), person)); };
  struct Case {
    bool tone_curve;
    double at_least;
  } cases[] = {{false, 1.1}, {true, 1.01}};
  for (const auto& c : cases) {
    DevelopOptions o = engine("adaptive");
    o.adaptive_tone = c.tone_curve;
    Metrics global, metered;
    // The hints are passed here too, with subject_exposure still at its default, so the option is
    // the only difference between the two runs.
    const double without = person_luma(auto_develop(l.image.clone(), o, &global, hints));
    o.subject_exposure = true;
    const double with = person_luma(auto_develop(l.image.clone(), o, &metered, hints));
    EXPECT_GT(metered.number("subject_ev"), 0.1) << c.tone_curve;
    // A factor of 1.1 is about 0.14 EV, so the gain has to move by slightly more than the 0.1 EV
    // asked of subject_ev above.
    EXPECT_GT(metered.number("gain"), global.number("gain") * 1.1) << c.tone_curve;
    EXPECT_GT(with, without * c.at_least) << c.tone_curve << ": " << without << " -> " << with;
  }
}

}  // namespace
}  // namespace trevane::develop
