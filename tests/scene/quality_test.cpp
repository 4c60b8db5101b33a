#include "scene/quality.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "develop/filters.hpp"
#include "develop/image.hpp"

namespace trevane::scene {
namespace {

using develop::Image;
using develop::Plane;

const Box RUNNER{0.35, 0.2, 0.3, 0.7};

// A smooth background with a runner-sized rectangle of fine checker texture (cells a fixed
// fraction of the frame, so the picture is the same at any resolution). `blur` softens the whole
// picture with a Gaussian of that many pixels, as a missed focus would.
Image runner_photo(int w, int h, const Box& runner = RUNNER, float blur = 0.0f) {
  Image img(w, h);
  const double cell = w / 60.0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double fx = (x + 0.5) / w, fy = (y + 0.5) / h;
      float v = static_cast<float>(0.3 + 0.3 * fx * fy);
      if (fx >= runner.x && fx < runner.x + runner.w && fy >= runner.y &&
          fy < runner.y + runner.h) {
        const bool dark = (static_cast<int>(x / cell) + static_cast<int>(y / cell)) % 2 == 0;
        v = dark ? 0.4f : 0.6f;
      }
      for (int c = 0; c < 3; ++c) img.at(x, y, c) = v;
    }
  if (blur <= 0.0f) return img;
  const develop::Image8 q = develop::quantise(img);
  develop::Plane8 channel(w, h);
  for (std::size_t i = 0; i < channel.size(); ++i) channel.data()[i] = q.data()[3 * i];
  const develop::Plane8 soft = develop::gaussian_blur(channel, blur);
  for (std::size_t i = 0; i < soft.size(); ++i)
    for (int c = 0; c < 3; ++c) img.data()[3 * i + c] = soft.data()[i] / 255.0f;
  return img;
}

// `base` with the pixels inside `box` taken from `inside`: a runner in or out of focus against a
// background that is not.
Image composite(const Image& base, const Image& inside, const Box& box) {
  Image out = base.clone();
  for (int y = 0; y < out.height(); ++y)
    for (int x = 0; x < out.width(); ++x) {
      const double fx = (x + 0.5) / out.width(), fy = (y + 0.5) / out.height();
      if (fx >= box.x && fx < box.x + box.w && fy >= box.y && fy < box.y + box.h)
        for (int c = 0; c < 3; ++c) out.at(x, y, c) = inside.at(x, y, c);
    }
  return out;
}

const Box WHOLE{0, 0, 1, 1};

TEST(RegionBounds, MainSubjectsClampedOrTheWholeFrame) {
  using Bounds = std::array<double, 4>;
  const Bounds whole{0, 0, 1, 1};
  struct Case {
    std::vector<Box> boxes;
    Bounds expected;
  } cases[] = {
      {{}, whole},
      {{{0.2, 0.1, 0.3, 0.6}}, {0.2, 0.1, 0.5, 0.7}},
      // A small figure in the background (under half the tallest) does not widen the region.
      {{{0.2, 0.1, 0.3, 0.6}, {0.8, 0.5, 0.1, 0.2}}, {0.2, 0.1, 0.5, 0.7}},
      {{{0.2, 0.1, 0.3, 0.6}, {0.6, 0.2, 0.2, 0.4}}, {0.2, 0.1, 0.8, 0.7}},
      // Boxes reaching past the frame are clamped to it.
      {{{-0.1, -0.2, 0.5, 1.5}}, {0.0, 0.0, 0.4, 1.0}},
      // Thinner or lower than 1 % of the frame once clamped: the whole frame instead.
      {{{0.5, 0.1, 0.005, 0.6}}, whole},
      {{{0.1, 0.995, 0.3, 0.4}}, whole},
      {{{1.2, 0.1, 0.3, 0.6}}, whole},
  };
  for (const auto& c : cases) {
    const Bounds got = region_bounds(c.boxes);
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(got[i], c.expected[i]) << c.boxes.size();
  }
}

TEST(SharpnessScore, RegionSelectionAndDegenerateRegions) {
  // Texture everywhere, blurred inside the runner's box only: the box decides.
  const Image sharp = runner_photo(1200, 900, WHOLE), soft = runner_photo(1200, 900, WHOLE, 6.0f);
  const Image photo = composite(sharp, soft, RUNNER);
  EXPECT_LT(sharpness_score(photo, {RUNNER}), 1.2);
  EXPECT_GT(sharpness_score(photo, {{0.0, 0.2, 0.3, 0.7}}), 5.0);
  // A box too thin to judge measures the whole frame, as no box does.
  EXPECT_EQ(sharpness_score(photo, {{0.5, 0.1, 0.005, 0.6}}), sharpness_score(photo, {}));

  // A region 12 pixels wide at the measuring scale is too small to judge, which passes every
  // blur threshold.
  Image sliver(12, 2000, 0.5f);
  for (int y = 0; y < 2000; ++y) sliver.at(y % 12, y, 1) = 1.0f;
  EXPECT_EQ(sharpness_score(sliver, {}), TOO_SMALL_SCORE);

  // A uniform region has no edge at all.
  EXPECT_EQ(sharpness_score(Image(500, 300, 0.4f), {}), 0.0);
  EXPECT_EQ(sharpness_score(Image(500, 300, 0.4f), {RUNNER}), 0.0);
}

TEST(SharpnessScore, SharpRunnerPassesTheBlurThresholdAndABlurredOneDoesNot) {
  const double sharp = sharpness_score(runner_photo(1200, 900), {RUNNER});
  EXPECT_GT(sharp, 5.0);
  // The bands hold whatever the blur's size beyond a missed focus, and whatever the contrast.
  for (const float blur : {3.0f, 6.0f}) {
    const double soft = sharpness_score(runner_photo(1200, 900, RUNNER, blur), {RUNNER});
    EXPECT_LT(soft, 1.2) << blur;  // the default blur threshold
  }
  Image faint = runner_photo(1200, 900);
  for (std::size_t i = 0; i < faint.size(); ++i) faint.data()[i] = 0.45f + 0.1f * faint.data()[i];
  EXPECT_GT(sharpness_score(faint, {RUNNER}), 5.0) << "low contrast is not blur";
}

TEST(SharpnessScore, MotionAlongOneDirectionIsHeldBack) {
  // A sideways smear of 15 pixels leaves horizontal edges sharp and still ruins the runner.
  const Image sharp = runner_photo(1200, 900);
  Image smeared = sharp.clone();
  for (int y = 0; y < sharp.height(); ++y)
    for (int x = 0; x < sharp.width(); ++x)
      for (int c = 0; c < 3; ++c) {
        float sum = 0;
        for (int t = -7; t <= 7; ++t) sum += sharp.at(std::clamp(x + t, 0, 1199), y, c);
        smeared.at(x, y, c) = sum / 15.0f;
      }
  EXPECT_LT(sharpness_score(smeared, {RUNNER}), 1.2);
}

TEST(SharpnessScore, ComparableAcrossResolutions) {
  // Working-size and full-size decodes of the same sharp scene: a sharp edge is as narrow at
  // either size.
  const double small = sharpness_score(runner_photo(1800, 1200), {RUNNER});
  const double large = sharpness_score(runner_photo(3600, 2400), {RUNNER});
  EXPECT_GT(small, 5.0);
  EXPECT_NEAR(large / small, 1.0, 0.15);
}

TEST(SharpnessScore, MaskRestrictsTheScoreToTheSilhouette) {
  // Focus missed on the runner, the background behind sharp: the box is wider than the runner
  // and half of it holds the sharp background, which must not vouch for the runner.
  const Box box{0.2, 0.2, 0.6, 0.7};
  const Box runner{0.35, 0.2, 0.3, 0.7};
  const Image photo =
      composite(runner_photo(1200, 900, WHOLE), runner_photo(1200, 900, WHOLE, 4.0f), runner);
  const double unmasked = sharpness_score(photo, {box});
  EXPECT_GT(unmasked, 1.2);

  Plane silhouette(120, 90, 0.0f);  // the mask's own resolution, not the image's
  for (int y = 18; y < 81; ++y)
    for (int x = 42; x < 78; ++x) silhouette.at(x, y) = 0.9f;
  const double masked = sharpness_score(photo, {box}, &silhouette);
  EXPECT_LT(masked, 1.2);

  // Too few pixels survive the erosion: the unmasked score, exactly.
  Plane speck(120, 90, 0.0f);
  speck.at(60, 50) = 1.0f;
  EXPECT_EQ(sharpness_score(photo, {box}, &speck), unmasked);
  // Values at or below 0.5 are background.
  const Plane half(120, 90, 0.5f);
  EXPECT_EQ(sharpness_score(photo, {box}, &half), unmasked);
  // A cut that is empty at the mask's resolution: the unmasked score.
  Plane tiny(1, 1, 1.0f);
  EXPECT_EQ(sharpness_score(photo, {{0.3, 0.2, 0.2, 0.7}}, &tiny),
            sharpness_score(photo, {{0.3, 0.2, 0.2, 0.7}}));
}

// Left runner sharp, right runner blurred by `blur` pixels: the right half blurred only.
Image pair_photo(int w, int h, float blur) {
  const Box left{0.05, 0.2, 0.3, 0.7}, right{0.6, 0.2, 0.3, 0.7};
  Image photo = runner_photo(w, h, left);
  const Image soft = runner_photo(w, h, right, blur);
  for (int y = 0; y < h; ++y)
    for (int x = w / 2; x < w; ++x)
      for (int c = 0; c < 3; ++c) photo.at(x, y, c) = soft.at(x, y, c);
  return photo;
}

TEST(PerPersonSharpness, OneScorePerBoxInOrderTheSameAtAnyResolution) {
  const Box left{0.05, 0.2, 0.3, 0.7}, right{0.6, 0.2, 0.3, 0.7};
  // The preview's size and the agent's full size of the same photo (the blur scales with it):
  // the runners compare alike, so the settings screen shows the crop the agent makes.
  const auto small = per_person_sharpness(pair_photo(1200, 900, 4.0f), {left, right});
  const auto large = per_person_sharpness(pair_photo(2400, 1800, 8.0f), {left, right});
  ASSERT_EQ(small.size(), 2u);
  ASSERT_EQ(large.size(), 2u);
  for (const auto* scores : {&small, &large}) {
    EXPECT_GT((*scores)[0], 5.0);
    EXPECT_LT((*scores)[1], 1.2);
  }
  EXPECT_NEAR(large[1], small[1], 0.25 * small[1]);
  // A photo no larger than the comparison scale is measured as it is, like the subject's score.
  const Image photo = pair_photo(1000, 750, 4.0f);
  const auto own = per_person_sharpness(photo, {left, right});
  EXPECT_NEAR(own[1], sharpness_score(photo, {right}), 0.1 * own[1]);
  EXPECT_TRUE(per_person_sharpness(photo, {}).empty());
}

// A photo kept as its decoded bytes is measured as its float form is, to the bit: at its own
// resolution, box-reduced when the region is long (3220 px), scaled for the runners' comparison,
// with and without a silhouette.
TEST(SharpnessScore, TheDecodedBytesScoreWhatTheirFloatFormScores) {
  const Box second{0.7, 0.3, 0.2, 0.6};
  for (const auto& [w, h] : {std::pair{900, 600}, std::pair{2400, 4600}}) {
    const develop::Image8 bytes = develop::quantise(runner_photo(w, h, RUNNER, 0.8f));
    const Image floats = develop::to_float(bytes);
    Plane mask(40, 30, 0.0f);
    for (int y = 8; y < 28; ++y)
      for (int x = 15; x < 25; ++x) mask.at(x, y) = 1.0f;
    for (const Plane* m : {static_cast<const Plane*>(nullptr), static_cast<const Plane*>(&mask)}) {
      EXPECT_EQ(sharpness_score(bytes, {RUNNER}, m), sharpness_score(floats, {RUNNER}, m)) << w;
      EXPECT_EQ(per_person_sharpness(bytes, {RUNNER, second}, m),
                per_person_sharpness(floats, {RUNNER, second}, m))
          << w;
    }
  }
}

// The measure reads the luma and its smoothed copy a few rows at a time, top to bottom; a region
// many times taller than those rings scores to the bit what the planes held whole give: at the
// photo's resolution, box-reduced (a 4600 px region), with a silhouette and with one too small
// that gives way to the whole box, and a region barely tall enough, where every window is cut
// by the region's ends.
TEST(SharpnessScore, RowsMeasuredAFewAtATimeScoreWhatWholePlanesScore) {
  Plane mask(40, 30, 0.0f);
  for (int y = 8; y < 28; ++y)
    for (int x = 15; x < 25; ++x) mask.at(x, y) = 1.0f;
  Plane speck(40, 30, 0.0f);
  speck.at(20, 15) = 1.0f;
  struct Case {
    int w, h;
    Box box;
    const Plane* mask;
  };
  const Box thin{0.3, 0.45, 0.4, 0.03};  // 18 rows at 600
  for (const Case& c : {Case{900, 600, RUNNER, nullptr}, Case{900, 600, RUNNER, &mask},
                        Case{900, 600, RUNNER, &speck}, Case{2400, 4600, RUNNER, nullptr},
                        Case{2400, 4600, RUNNER, &mask}, Case{900, 600, thin, nullptr},
                        Case{1000, 1333, WHOLE, nullptr}}) {
    const Image photo = runner_photo(c.w, c.h, RUNNER, 0.8f);
    const double rows = sharpness_score(photo, {c.box}, c.mask);
    EXPECT_EQ(rows, detail::sharpness_score_whole_planes(photo, {c.box}, c.mask))
        << c.w << "x" << c.h << " box height " << c.box.h << (c.mask ? " masked" : "");
    EXPECT_NE(rows, TOO_SMALL_SCORE) << c.w << "x" << c.h;
  }
  // Runners read from one measurement at different heights, so the later ones start their rows
  // long after the first have ended; at the agent's size and at the comparison's own size.
  const std::vector<Box> staggered{{0.05, 0.05, 0.3, 0.4}, {0.6, 0.55, 0.3, 0.4},
                                   {0.35, 0.3, 0.25, 0.45}};
  for (const auto& [w, h] : {std::pair{1000, 750}, std::pair{3000, 2250}}) {
    const Image photo = pair_photo(w, h, 3.0f);
    for (const Plane* m : {static_cast<const Plane*>(nullptr), static_cast<const Plane*>(&mask)})
      EXPECT_EQ(per_person_sharpness(photo, staggered, m),
                detail::per_person_sharpness_whole_planes(photo, staggered, m))
          << w << (m ? " masked" : "");
  }
}

}  // namespace
}  // namespace trevane::scene
