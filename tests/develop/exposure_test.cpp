#include "develop/exposure.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "develop/colour.hpp"

namespace trevane::develop {
namespace {

// A row of grey pixels (luma = value). With 101 of them, percentile p is exactly value p.
Image greys(const std::vector<float>& values) {
  Image img(static_cast<int>(values.size()), 1);
  for (std::size_t i = 0; i < values.size(); ++i)
    for (int c = 0; c < 3; ++c) img.data()[3 * i + c] = values[i];
  return img;
}

// 101 greys with the given median, 94th and 98th percentiles.
Image percentile_row(float med, float p94, float p98) {
  std::vector<float> v(101);
  for (int i = 0; i < 101; ++i) v[i] = i <= 50 ? med : i <= 94 ? p94 : i <= 98 ? p98 : 0.99f;
  return greys(v);
}

TEST(AutoExposure, GainFromMedianAndHighlightCeilings) {
  struct Case {
    float med, p94, p98;
    double ceiling, gain;
    bool capped;
  } cases[] = {
      {0.19f, 0.40f, 0.45f, 0.85, 2.0, false},        // the median decides
      {0.19f, 0.5f, 0.6f, 0.85, 0.97 / 0.6, true},    // both ceilings below, the 98th lower
      {0.19f, 0.40f, 0.5f, 0.85, 0.97 / 0.5, false},  // only the 98th-percentile cap bites
      {0.19f, 0.5f, 0.6f, 0.999, 2.0, false},         // ceilings off
      {0.0f, 0.0f, 0.0f, 0.85, 4.0, false},           // black: max_gain
      {0.5f, 0.9f, 0.95f, 0.999, 0.76, false},        // darkening
  };
  for (const auto& c : cases) {
    DevelopOptions o;
    o.hl_ceiling = c.ceiling;
    Metrics m;
    const Image in = percentile_row(c.med, c.p94, c.p98);
    const Image out = auto_exposure(in.clone(), o, m, std::nullopt);
    EXPECT_NEAR(m.number("gain"), c.gain, 1e-5) << c.med << " " << c.p94 << " " << c.p98;
    EXPECT_EQ(std::get<bool>(m.get("gain_capped_by_hl")), c.capped) << c.p94;
    EXPECT_FALSE(m.contains("subject_ev"));
    EXPECT_NEAR(out.at(0, 0), in.at(0, 0) * c.gain, 1e-5);
  }
}

TEST(AutoExposure, GainNearOneIsWrittenButNotApplied) {
  DevelopOptions o;
  Metrics m;
  const Image in = percentile_row(0.375f, 0.40f, 0.45f);
  const Image out = auto_exposure(in.clone(), o, m, std::nullopt);
  EXPECT_NEAR(m.number("gain"), 0.38 / 0.375, 1e-6);
  EXPECT_EQ(out.at(3, 0, 1), in.at(3, 0, 1));
}

TEST(AutoExposure, SubjectMeteringBlendsThePeoplesMedian) {
  DevelopOptions o;  // subject_weight 0.7
  o.hl_ceiling = 0.999;
  Metrics m;
  const std::vector<float> dark_runner(600, 0.05f);
  auto_exposure(percentile_row(0.19f, 0.40f, 0.45f), o, m, dark_runner);
  // 0.3 x 0.19 + 0.7 x 0.05 = 0.092: gain 4.13, held at max_gain 4; global gain 2.
  EXPECT_DOUBLE_EQ(m.number("gain"), 4.0);
  EXPECT_DOUBLE_EQ(m.number("subject_ev"), 1.0);
}

TEST(AutoExposure, KneeOnlyWithoutTheAdaptiveCurve) {
  DevelopOptions o;
  o.min_gain = o.max_gain = 2.0;  // force the gain so the knee's inputs are known
  o.adaptive_tone = false;
  Metrics m;
  const Image out = auto_exposure(greys({0.3f, 0.45f, 0.5f, 0.75f}), o, m, std::nullopt);
  EXPECT_FLOAT_EQ(out.at(0, 0), 0.6f);  // below the knee: the plain gain
  EXPECT_NEAR(out.at(1, 0), 0.898, 0.0005);
  EXPECT_NEAR(out.at(2, 0), 0.964, 0.0005);
  EXPECT_GT(out.at(3, 0), 0.99f);
  EXPECT_LT(out.at(3, 0), 1.0f);
  o.adaptive_tone = true;
  const Image plain = auto_exposure(greys({0.3f, 0.45f, 0.5f, 0.75f}), o, m, std::nullopt);
  EXPECT_FLOAT_EQ(plain.at(3, 0), 1.5f);
}

TEST(SubjectLuma, SamplesEverySecondPixelAndNeedsFiveHundred) {
  Plane lum(100, 100, 0.5f);
  // 40 x 50 px box -> 20 x 25 = 500 samples; one pixel narrower -> still 20 columns.
  EXPECT_EQ(subject_luma(lum, {{0.1, 0.1, 0.4, 0.5}})->size(), 500u);
  EXPECT_FALSE(subject_luma(lum, {{0.1, 0.1, 0.38, 0.48}}));  // 19 x 24 = 456
  // Two small boxes add up; overlapping boxes count twice.
  EXPECT_FALSE(subject_luma(lum, {{0.0, 0.0, 0.4, 0.3}}));
  EXPECT_EQ(subject_luma(lum, {{0.0, 0.0, 0.4, 0.3}, {0.0, 0.0, 0.4, 0.3}})->size(), 600u);
  EXPECT_FALSE(subject_luma(lum, {{1.2, 0.1, 0.3, 0.3}, {-0.5, 0.2, 0.4, 0.3}}));  // outside
  EXPECT_FALSE(subject_luma(lum, {}));
}

TEST(AutoLevels, PointsBoundedAndStretched) {
  DevelopOptions o;
  std::vector<float> v(1001);
  for (int i = 0; i < 1001; ++i) v[i] = 0.1f + 0.7f * i / 1000.0f;
  Metrics m;
  const Image out = auto_levels(greys(v), o, m);
  EXPECT_DOUBLE_EQ(m.number("black"), 0.06);  // percentile 0.3 is 0.1021: capped at max_black
  EXPECT_DOUBLE_EQ(m.number("white"), 0.94);  // percentile 99.7 is 0.7986: raised to min_white
  EXPECT_NEAR(out.at(500, 0), (0.45 - 0.06) / 0.88, 1e-6);
}

TEST(RecoverHighlights, DoseFollowsTheBrightShare) {
  DevelopOptions o;  // hl_recovery 0.25
  std::vector<float> v(100, 0.3f);
  for (int i = 0; i < 8; ++i) v[i] = 0.81f;  // 8 % bright
  Metrics m;
  const Image out = recover_highlights(greys(v), o, m);
  EXPECT_DOUBLE_EQ(m.number("hl_recovery"), 0.125);
  EXPECT_NEAR(out.at(0, 0), 0.790, 0.0005);
  EXPECT_FLOAT_EQ(out.at(50, 0), 0.3f);

  v.assign(200, 0.3f);
  v[0] = 0.95f;  // 0.5 %: nothing
  Metrics none;
  EXPECT_FLOAT_EQ(recover_highlights(greys(v), o, none).at(0, 0), 0.95f);
  EXPECT_DOUBLE_EQ(none.number("hl_recovery"), 0.0);

  o.hl_recovery = 0.0;
  Metrics off;
  recover_highlights(greys(v), o, off);
  EXPECT_TRUE(off.empty());
}

TEST(ShadowLift, DoseFollowsTheDarkShareOfTheSubjectWhenGiven) {
  DevelopOptions o;  // shadow_lift_max 0.5
  std::vector<float> v(100, 0.6f);
  for (int i = 0; i < 16; ++i) v[i] = i == 0 ? 0.02f : 0.1f;  // 16 % dark
  Metrics m;
  const Image out = auto_shadow_lift(greys(v), o, m, std::nullopt);
  EXPECT_DOUBLE_EQ(m.number("shadow_lift"), 0.25);
  EXPECT_NEAR(out.at(1, 0), 0.168, 0.0005);
  EXPECT_FLOAT_EQ(out.at(0, 0), 0.02f * 2.4f);  // ratio held at 2.4
  EXPECT_FLOAT_EQ(out.at(50, 0), 0.6f);

  // The same photo measured on a bright subject: no lift at all.
  Metrics subject;
  const std::vector<float> bright_runner(600, 0.4f);
  EXPECT_FLOAT_EQ(auto_shadow_lift(greys(v), o, subject, bright_runner).at(1, 0), 0.1f);
  EXPECT_DOUBLE_EQ(subject.number("shadow_lift"), 0.0);
}

TEST(SCurve, WorkedValues) {
  const Image out = s_curve(greys({0.0f, 0.25f, 0.5f, 0.75f, 1.0f}), 0.14);
  const float expected[] = {0.0f, 0.230f, 0.5f, 0.770f, 1.0f};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(out.at(i, 0), expected[i], 0.0005) << i;
  EXPECT_FLOAT_EQ(s_curve(greys({0.25f}), 0.0).at(0, 0), 0.25f);
}

}  // namespace
}  // namespace trevane::develop
