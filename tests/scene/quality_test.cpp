#include "scene/quality.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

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
  const Image photo = runner_photo(600, 450);
  // No boxes and a box too thin to judge both measure the whole frame.
  const double whole = sharpness_score(photo, {});
  EXPECT_EQ(sharpness_score(photo, {{0.5, 0.1, 0.005, 0.6}}), whole);
  // The runner alone is all texture; the whole frame dilutes it with smooth background.
  EXPECT_GT(sharpness_score(photo, {RUNNER}), 2 * whole);

  // 20 x 2000 fits into 4 x 384: too small to judge, which passes every blur threshold.
  Image sliver(20, 2000, 0.5f);
  for (int y = 0; y < 2000; ++y) sliver.at(y % 20, y, 1) = 1.0f;
  EXPECT_EQ(sharpness_score(sliver, {}), TOO_SMALL_SCORE);

  // A uniform region has no Laplacian at all.
  EXPECT_EQ(sharpness_score(Image(500, 300, 0.4f), {}), 0.0);
  EXPECT_EQ(sharpness_score(Image(500, 300, 0.4f), {RUNNER}), 0.0);
}

TEST(SharpnessScore, SharpRunnerPassesTheBlurThresholdAndABlurredOneDoesNot) {
  const double sharp = sharpness_score(runner_photo(1200, 900), {RUNNER});
  const double soft = sharpness_score(runner_photo(1200, 900, RUNNER, 6.0f), {RUNNER});
  EXPECT_GT(sharp, 5.0);
  EXPECT_LT(soft, 1.2);  // the default blur threshold
}

TEST(SharpnessScore, ComparableAcrossResolutions) {
  // Working-size and full-size decodes of the same scene: both regions are reduced into the
  // analysis square (the larger one through block pre-reduction), which evens out their scale.
  const double small = sharpness_score(runner_photo(1800, 1200), {RUNNER});
  const double large = sharpness_score(runner_photo(3600, 2400), {RUNNER});
  EXPECT_GT(small, 5.0);
  EXPECT_NEAR(large / small, 1.0, 0.15);
}

TEST(SharpnessScore, MaskRestrictsTheScoreToTheSilhouette) {
  // The box is wider than the textured runner: half of it is smooth background.
  const Box box{0.2, 0.2, 0.6, 0.7};
  const Box runner{0.35, 0.2, 0.3, 0.7};
  const Image photo = runner_photo(1200, 900, runner);
  const double unmasked = sharpness_score(photo, {box});

  Plane silhouette(120, 90, 0.0f);  // the mask's own resolution, not the image's
  for (int y = 18; y < 81; ++y)
    for (int x = 42; x < 78; ++x) silhouette.at(x, y) = 0.9f;
  const double masked = sharpness_score(photo, {box}, &silhouette);
  EXPECT_GT(masked, 1.5 * unmasked);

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

TEST(PerPersonSharpness, OneScorePerBoxInOrder) {
  // Left runner sharp, right runner blurred: blur the right half only.
  const Box left{0.05, 0.2, 0.3, 0.7}, right{0.6, 0.2, 0.3, 0.7};
  Image photo = runner_photo(1200, 900, left);
  const Image soft = runner_photo(1200, 900, right, 6.0f);
  for (int y = 0; y < 900; ++y)
    for (int x = 600; x < 1200; ++x)
      for (int c = 0; c < 3; ++c) photo.at(x, y, c) = soft.at(x, y, c);

  const auto scores = per_person_sharpness(photo, {left, right});
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0], sharpness_score(photo, {left}));
  EXPECT_EQ(scores[1], sharpness_score(photo, {right}));
  EXPECT_GT(scores[0], 5.0);
  EXPECT_LT(scores[1], 1.2);
  EXPECT_TRUE(per_person_sharpness(photo, {}).empty());
}

}  // namespace
}  // namespace trevane::scene
