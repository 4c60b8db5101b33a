// The detectors on real photos: runners found, nobody on an empty street, faces and joints where
// the runners face the camera, a whole-frame mask, and the crop that follows from them.
#include "scene/detectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "develop/image_io.hpp"
#include "develop/parallel.hpp"
#include "develop/resample.hpp"
#include "framing/develop_file.hpp"
#include "framing/develop_plan.hpp"
#include "scene/crop.hpp"
#include "scene/scene.hpp"
#include "support/fixtures.hpp"

namespace trevane::scene {
namespace {

namespace fs = std::filesystem;

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would not end the test. It is also not wrapped in a block, because the fixtures variable must
// remain visible to the test body.
#define REQUIRE_DETECTORS()                                                      \
  if (!vision_available()) GTEST_SKIP() << "detector models not installed here"; \
  TREVANE_REQUIRE_FIXTURES(fixtures)

// Boxes are fractions of the picture. The tiny slack absorbs rounding in the sums, and a box
// without area is rejected.
void expect_in_frame(const Box& b) {
  EXPECT_GE(b.x, 0.0);
  EXPECT_GE(b.y, 0.0);
  EXPECT_LE(b.x + b.w, 1.0 + 1e-9);
  EXPECT_LE(b.y + b.h, 1.0 + 1e-9);
  EXPECT_GT(b.w, 0.0);
  EXPECT_GT(b.h, 0.0);
}

// The joint refinement skips cells that cannot win: it must still pick what a plain scan over
// every cell picks (the largest heat / (distance + 1.8), the first in row order among equals),
// on smooth peaks, flat plateaus of equal values, all zeros, negative values and values that
// are no number, with the regressed point inside the grid, on its edge and outside it.
TEST(Detectors, JointRefinementPicksTheCellAPlainScanPicks) {
  const int g = 48;
  const auto plain = [g](const std::vector<float>& heat, double ry, double rx) {
    int ky = 0, kx = 0;
    double best = -1;
    for (int y = 0; y < g; ++y)
      for (int x = 0; x < g; ++x) {
        const double v =
            heat[static_cast<std::size_t>(y * g + x) * 2] / (std::hypot(y - ry, x - rx) + 1.8);
        if (v > best) best = v, ky = y, kx = x;
      }
    return std::pair{ky, kx};
  };
  std::uint32_t seed = 7;
  const auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  struct Field {
    const char* what;
    std::function<float(int, int)> at;
  };
  const std::vector<Field> fields = {
      {"two peaks in noise",
       [&](int y, int x) {
         return 0.05f * noise() +
                std::exp(-0.02f * float((y - 10) * (y - 10) + (x - 30) * (x - 30))) +
                0.8f * std::exp(-0.05f * float((y - 40) * (y - 40) + (x - 5) * (x - 5)));
       }},
      {"a plateau of equal values", [](int y, int x) { return y > 20 && x > 20 ? 0.5f : 0.25f; }},
      {"all zeros", [](int, int) { return 0.0f; }},
      {"negative values", [&](int, int) { return -0.5f * noise(); }},
      {"one negative value everywhere, best furthest away", [](int, int) { return -1.0f; }},
      {"values that are no number",
       [&](int y, int x) { return (x + y) % 3 ? std::nanf("") : 0.1f * noise(); }},
  };
  const std::pair<double, double> points[] = {
      {23.3, 17.8}, {0.0, 47.0}, {-5.5, 60.2}, {47.9, 0.1}, {std::nan(""), 3.0}};
  for (const Field& f : fields) {
    // Two channels, the joint's the second: the stride is read.
    std::vector<float> heat(static_cast<std::size_t>(g * g) * 2, 9.0f);
    std::vector<float> joint(static_cast<std::size_t>(g * g) * 2);
    for (int y = 0; y < g; ++y)
      for (int x = 0; x < g; ++x) joint[static_cast<std::size_t>(y * g + x) * 2] = f.at(y, x);
    for (std::size_t k = 0; k < joint.size(); k += 2) heat[k + 1] = joint[k];
    for (const auto& [ry, rx] : points) {
      SCOPED_TRACE(::testing::Message() << f.what << ", regressed to " << ry << "," << rx);
      EXPECT_EQ(nearest_peak(heat.data() + 1, 2, g, ry, rx), plain(joint, ry, rx));
    }
  }
}

TEST(Detectors, RacePhotosHaveRunnersFacesAndJointsAndTheEmptyStreetHasNobody) {
  REQUIRE_DETECTORS();
  int photos = 0, with_face = 0;
  for (const auto& e : fs::directory_iterator(fixtures / "race")) {
    const auto loaded = develop::load_image(e.path(), {});
    const Scene s = detect_scene(loaded.image);
    const std::string name = e.path().filename().string();
    // Photos meant to be empty are recognised by their file name and leave the loop early, so they
    // do not enter the counts checked at the end.
    if (name.find("no_people") != std::string::npos) {
      EXPECT_TRUE(s.people.empty()) << name;
      EXPECT_TRUE(s.faces.empty()) << name;
      continue;
    }
    ++photos;
    EXPECT_FALSE(s.people.empty()) << name;
    for (const auto& b : s.people) expect_in_frame(b);
    for (const auto& f : s.faces) expect_in_frame(f);
    with_face += !s.faces.empty();
    for (const auto& pose : s.poses)
      for (const auto& [joint, j] : pose) EXPECT_GE(j.confidence, 0.3) << name << " " << joint;
    // Stops the test here, since everything below dereferences the mask.
    ASSERT_TRUE(s.mask) << name;
    EXPECT_EQ(std::max(s.mask->width(), s.mask->height()), 800);
    float lo = 1, hi = 0;
    // Tracks the smallest and largest mask value, to confirm the range 0 to 1 and that at least
    // one pixel is clearly a person.
    for (std::size_t i = 0; i < s.mask->size(); ++i)
      lo = std::min(lo, s.mask->data()[i]), hi = std::max(hi, s.mask->data()[i]);
    EXPECT_GE(lo, 0.0f);
    EXPECT_LE(hi, 1.0f);
    EXPECT_GT(hi, 0.5f) << name << ": no silhouette at all";
    // Every person the crop may take as a subject has an outline, however many there are.
    double h_max = 0;
    for (const auto& b : s.people) h_max = std::max(h_max, b.h);
    const develop::Plane& m = *s.mask;
    for (const auto& b : s.people) {
      // Figures under half the tallest height are not subjects for the crop, so they may lack an
      // outline.
      if (b.h < 0.5 * h_max) continue;
      std::size_t in = 0, total = 0;
      for (int y = int(b.y * m.height()); y < int((b.y + b.h) * m.height()); ++y)
        for (int x = int(b.x * m.width()); x < int((b.x + b.w) * m.width()); ++x, ++total)
          in += m.at(x, y) > 0.5f;
      // More than a tenth of the box must be mask. The strict comparison also fails for a box that
      // covers no pixels at all.
      EXPECT_GT(in * 10, total) << name << ": a subject without an outline";
    }
    EXPECT_LT(std::abs(s.horizon_deg.value_or(0.0)), 0.3) << name;  // no slanted-road "horizon"
  }
  EXPECT_GE(photos, 5);
  // At least three quarters of the photos, written without division: of 5 photos, 4 need a face
  // (16 >= 15), while 3 would give only 12.
  EXPECT_GE(with_face * 4, photos * 3) << "faces found on too few race photos";
}

TEST(Detectors, SingleRunnerIsCroppedAroundWithTheFramesAspect) {
  REQUIRE_DETECTORS();
  // At 1800 px the photo is no larger than a sold crop may be small, so the crop is free to act.
  testing::TempDir dir;
  const fs::path src = dir / "runner.jpg";
  {
    const auto full = develop::decode_flat(
                          develop::read_file(fixtures / "race" / "gravel_path_single_runner.jpg"))
                          .image;
    const auto small = develop::fit_within(full, 1800);
    const auto bytes = develop::encode_jpeg(small, 92, std::nullopt);
    develop::write_file_atomic(src, bytes);
  }
  const auto r = framing::develop_file(src, dir / "out.jpg", {});
  ASSERT_TRUE(r.crop_rect);
  const auto [left, top, w, h] = *r.crop_rect;
  EXPECT_EQ(w, h);
  EXPECT_LT(w, 0.92);
  EXPECT_GE(w, 0.56);
  const auto in = develop::decode_flat(develop::read_file(src)).image;
  const auto out = develop::decode_jpeg(develop::read_file(dir / "out.jpg")).image;
  EXPECT_NEAR(double(out.width()) / out.height(), double(in.width()) / in.height(), 0.01);
  // The runner the detector found lies inside the kept frame.
  const Scene s = detect_scene(develop::load_image(src, {}).image);
  const Box& main = *std::max_element(s.people.begin(), s.people.end(),
                                      [](const Box& a, const Box& b) { return a.h < b.h; });
  EXPECT_GE(main.x, left - 1e-9);
  EXPECT_LE(main.x + main.w, left + w + 1e-9);
}

// The plan keeps a flat photo as its bytes and reduces the rectangle the crop keeps straight from
// them, rows read where they lie: the frame must be, to the bit, the float reduction of a copy of
// that rectangle (the runner cropped at 1800 px, worked at 1000 px so the reduction runs).
TEST(Detectors, TheKeptRectangleReducesAsItsCopyWould) {
  REQUIRE_DETECTORS();
  testing::TempDir dir;
  const fs::path src = dir / "runner.jpg";
  const auto full =
      develop::decode_flat(develop::read_file(fixtures / "race" / "gravel_path_single_runner.jpg"))
          .image;
  develop::write_file_atomic(
      src, develop::encode_jpeg(develop::fit_within(full, 1800), 92, std::nullopt));
  struct KeepsTheFrame : framing::PlanCache {
    std::shared_ptr<const framing::PlanFrame> kept;
    std::shared_ptr<const framing::PlanFrame> frame(
        const framing::FrameAsk&, const develop::DevelopOptions&,
        const std::function<std::shared_ptr<const framing::PlanFrame>()>& cut) override {
      return kept = cut();
    }
  } cache;
  framing::PlanRun run;
  run.working_side = 1000;
  std::vector<std::uint8_t> out;
  run.bytes = &out;
  develop::DevelopOptions options;
  options.straighten_enabled = false;
  framing::run_develop_plan(src, options, cache, run);
  ASSERT_TRUE(cache.kept && cache.kept->framed.crop_rect);

  const auto decoded = develop::decode_flat(develop::read_file(src)).image;
  const develop::Image expected = develop::upright_float_within(
      apply_rect(decoded, *cache.kept->framed.crop_rect), 1, run.working_side);
  const develop::Image& got = cache.kept->framed.image;
  ASSERT_EQ(got.width(), expected.width());
  ASSERT_EQ(got.height(), expected.height());
  EXPECT_EQ(std::max(got.width(), got.height()), run.working_side);
  EXPECT_TRUE(std::equal(got.data(), got.data() + got.size(), expected.data()));
}

TEST(Detectors, ACropThatWouldLeaveUnderTwoThousandPixelsIsDeclined) {
  REQUIRE_DETECTORS();
  // The same runner at 2560 px: the frame around him keeps about 1940 px, so the photo stays
  // whole rather than going on sale smaller than a buyer expects.
  testing::TempDir dir;
  const auto r = framing::develop_file(fixtures / "race" / "gravel_path_single_runner.jpg",
                                       dir / "out.jpg", {});
  EXPECT_FALSE(r.crop_rect);
  const auto out = develop::decode_jpeg(develop::read_file(dir / "out.jpg")).image;
  EXPECT_GE(std::max(out.width(), out.height()), 2000);
}

// With cores to spare, the networks split their big layers over threads: what they find must
// be the same to the last digit as on one thread (the photo with six runners: every network runs
// on every person).
TEST(Detectors, SeveralThreadsFindWhatOneFinds) {
  REQUIRE_DETECTORS();
  const auto photo = develop::load_image(fixtures / "race" / "0058-IMG_0081.JPG", {}).image;
  const std::string one = to_json(detect_scene(photo)).dump();
  develop::set_pixel_threads(4);
  const std::string four = to_json(detect_scene(photo)).dump();
  develop::set_pixel_threads(1);
  EXPECT_EQ(four, one);
  EXPECT_NE(one.find("poses"), std::string::npos);
}

// A program that lets the networks' working memory go after each detection (trevane-develop)
// builds it again for the next one: what that finds must be what warm networks find, to the last
// digit, the mask included (the photo with six runners: every network runs on every person).
TEST(Detectors, NetworksBuiltAgainAfterLettingGoFindWhatWarmOnesFind) {
  REQUIRE_DETECTORS();
  const auto photo = develop::load_image(fixtures / "race" / "0058-IMG_0081.JPG", {}).image;
  const Scene warm = detect_scene(photo);
  keep_detector_scratch(false);
  const Scene first = detect_scene(photo);
  const Scene again = detect_scene(photo);
  keep_detector_scratch(true);
  ASSERT_TRUE(warm.mask);
  for (const Scene* s : {&first, &again}) {
    EXPECT_EQ(to_json(*s).dump(), to_json(warm).dump());
    ASSERT_TRUE(s->mask);
    EXPECT_TRUE(std::equal(s->mask->data(), s->mask->data() + s->mask->size(), warm.mask->data()));
  }
  EXPECT_FALSE(warm.poses.empty());
}

// A piece left out is empty and the others are what the full detection gives, to the last digit
// (the photo with six runners, where every network runs on every person).
TEST(Detectors, APieceLeftOutChangesNothingElse) {
  REQUIRE_DETECTORS();
  const auto photo = develop::load_image(fixtures / "race" / "0058-IMG_0081.JPG", {}).image;
  const Scene all = detect_scene(photo);
  ASSERT_FALSE(all.poses.empty());
  ASSERT_FALSE(all.faces.empty());
  ASSERT_TRUE(all.mask);
  const auto without = [&](const std::function<void(Scene&)>& drop) {
    Scene expected = detect_scene(photo);
    drop(expected);
    return to_json(expected).dump();
  };
  struct Case {
    const char* name;
    DetectNeeds needs;
    std::function<void(Scene&)> drop;
  };
  const Case cases[] = {
      {"no poses", {false, true, true, true}, [](Scene& s) { s.poses.clear(); }},
      {"no faces", {true, false, true, true}, [](Scene& s) { s.faces.clear(); }},
      {"no mask", {true, true, false, true}, [](Scene& s) { s.mask.reset(); }},
      {"no horizon", {true, true, true, false}, [](Scene& s) { s.horizon_deg.reset(); }},
      {"people only",
       {false, false, false, false},
       [](Scene& s) { s.poses.clear(), s.faces.clear(), s.mask.reset(), s.horizon_deg.reset(); }},
  };
  for (const Case& c : cases) {
    const Scene got = detect_scene(photo, c.needs);
    EXPECT_EQ(to_json(got).dump(), without(c.drop)) << c.name;
    if (got.mask && all.mask) {
      ASSERT_EQ(got.mask->size(), all.mask->size()) << c.name;
      EXPECT_TRUE(std::equal(got.mask->data(), got.mask->data() + got.mask->size(),
                             all.mask->data()))
          << c.name;
    }
  }
}

// Each option that reads a piece of the scene asks for it, and only those do: a piece nobody
// reads is not detected, one somebody reads always is.
TEST(Detectors, TheOptionsAskForThePiecesTheirStepsRead) {
  using develop::DevelopOptions;
  const auto with = [](const std::function<void(DevelopOptions&)>& set) {
    DevelopOptions o;
    o.crop_enabled = o.blur_check = o.straighten_enabled = o.subject_exposure = false;
    o.face_wb_enabled = false;
    o.tone_engine = "sigmoid";
    set(o);
    return framing::detect_needs(o);
  };
  struct Case {
    const char* name;
    std::function<void(DevelopOptions&)> set;
    bool poses, faces, mask, horizon;
  };
  const Case cases[] = {
      {"blur check", [](DevelopOptions& o) { o.blur_check = true; }, false, false, true, false},
      {"straighten", [](DevelopOptions& o) { o.straighten_enabled = true; }, false, false, false,
       true},
      {"subject exposure", [](DevelopOptions& o) { o.subject_exposure = true; }, false, false,
       false, false},
      {"face white balance", [](DevelopOptions& o) { o.face_wb_enabled = true; }, false, true,
       false, false},
      {"face white balance, nothing adjusted",
       [](DevelopOptions& o) { o.face_wb_enabled = true, o.adjust_enabled = false; }, false, false,
       false, false},
      {"crop", [](DevelopOptions& o) { o.crop_enabled = true; }, true, true, true, false},
      {"crop without mask, face or sharp runners",
       [](DevelopOptions& o) {
         o.crop_enabled = true;
         o.crop_use_mask = o.crop_use_face = o.crop_prefer_sharp = false;
       },
       true, false, false, false},
      {"crop preferring sharp runners, no outline",
       [](DevelopOptions& o) { o.crop_enabled = true, o.crop_use_mask = false; }, true, true, true,
       false},
      {"adaptive tone curve", [](DevelopOptions& o) { o.tone_engine = "adaptive"; }, false, true,
       true, false},
      {"adaptive engine, levels chain",
       [](DevelopOptions& o) { o.tone_engine = "adaptive", o.adaptive_tone = false; }, false,
       false, false, false},
  };
  for (const Case& c : cases) {
    const DetectNeeds n = with(c.set);
    EXPECT_EQ(n.poses, c.poses) << c.name;
    EXPECT_EQ(n.faces, c.faces) << c.name;
    EXPECT_EQ(n.mask, c.mask) << c.name;
    EXPECT_EQ(n.horizon, c.horizon) << c.name;
  }
  const DetectNeeds defaults = framing::detect_needs({});
  EXPECT_TRUE(defaults.poses && defaults.faces && defaults.mask && defaults.horizon);
}

}  // namespace
}  // namespace trevane::scene
