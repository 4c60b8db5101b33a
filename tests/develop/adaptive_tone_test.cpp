#include "develop/adaptive_tone.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "develop/colour.hpp"
#include "develop/resample.hpp"
#include "support/fixtures.hpp"

namespace trevane::develop {
namespace {

// A daylight histogram with its full range: night factor 1, no fog, no white-bib guard.
constexpr ToneAnchors DAYLIGHT{0.01, 0.0375, 0.06, 0.2, 0.35, 0.5, 0.7, 0.8, 0.9, 0.98};

ToneMeasures daylight() {
  ToneMeasures in;
  in.q = DAYLIGHT;
  in.range = 0.97;
  return in;
}

Image uniform(int w, int h, float r, float g, float b) {
  Image img(w, h);
  for (std::size_t i = 0; i < img.pixel_count(); ++i) {
    img.data()[3 * i] = r;
    img.data()[3 * i + 1] = g;
    img.data()[3 * i + 2] = b;
  }
  return img;
}

bool all_within_unit(const Image& img) {
  for (std::size_t i = 0; i < img.size(); ++i)
    if (!(img.data()[i] >= 0.0f && img.data()[i] <= 1.0f)) return false;
  return true;
}

TEST(ToneTable, KnotsLeftAloneGiveTheDocumentedEntries) {
  const std::vector<double> q{0.03, 0.06, 0.09, 0.15, 0.30, 0.50, 0.70, 0.80, 0.905, 0.96};
  const std::vector<double> tgt{0.02, 0.10, 0.14, 0.22, 0.36, 0.52, 0.68, 0.78, 0.90, 0.96};
  const auto t = tone_table(q, tgt);
  ASSERT_EQ(t.size(), 4096u);
  EXPECT_EQ(t[0], 0.0);
  EXPECT_NEAR(t[184], 0.0571, 0.0005);
  EXPECT_NEAR(t[819], 0.272, 0.0005);
  EXPECT_NEAR(t[2047], 0.520, 0.0005);
  EXPECT_EQ(t[4095], 1.0);
  // The knots themselves are met (the first nine anchors, then (1, 1)).
  for (std::size_t i = 0; i + 1 < q.size(); ++i) {
    const double x = q[i] * 4095;
    const auto lo = static_cast<std::size_t>(x);
    EXPECT_NEAR(t[lo] + (t[lo + 1] - t[lo]) * (x - lo), tgt[i], 0.0005) << i;
  }
}

TEST(ToneTable, SlopeLimitsAndSkippedAnchors) {
  const std::vector<double> q{0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.4, 0.6, 0.8, 0.99};
  const std::vector<double> tgt{0.02, 0.2, 0.25, 0.3, 0.35, 0.4, 0.5, 0.7, 0.9, 0.99};
  const auto t = tone_table(q, tgt);
  // The first two anchors are skipped; the knot at 0.02 is held to slope 3.5 from (0, 0), the one
  // at 0.05 to slope 3.5 from there.
  auto at = [&](double x) {
    const double i = x * 4095;
    const auto lo = static_cast<std::size_t>(i);
    return t[lo] + (t[lo + 1] - t[lo]) * (i - lo);
  };
  EXPECT_NEAR(at(0.02), 0.07, 0.001);
  EXPECT_NEAR(at(0.05), 0.175, 0.001);
  for (std::size_t i = 1; i < t.size(); ++i) ASSERT_GE(t[i], t[i - 1]);
}

TEST(MonotoneCurve, NeitherOvershootsNorReverses) {
  const std::vector<double> xs{0, 0.1, 0.12, 0.5, 1}, ys{0, 0.3, 0.31, 0.31, 1};
  std::vector<double> x;
  for (int i = -10; i <= 1010; ++i) x.push_back(i / 1000.0);
  const auto y = monotone_curve(xs, ys, x);
  for (std::size_t i = 1; i < y.size(); ++i) {
    ASSERT_GE(y[i], y[i - 1] - 1e-12) << x[i];
    ASSERT_GE(y[i], 0.0);
    ASSERT_LE(y[i], 1.0);
  }
  // Through the knots, and flat where the knots are.
  EXPECT_DOUBLE_EQ(monotone_curve(xs, ys, std::vector<double>{0.12})[0], 0.31);
  EXPECT_DOUBLE_EQ(monotone_curve(xs, ys, std::vector<double>{0.3})[0], 0.31);
}

TEST(WeightedPercentiles, PositionsByWeightAndTiesInInputOrder) {
  // Equal weights: value i sits at (i + 0.5) / n.
  const std::vector<double> v{3, 1, 2, 4};
  const std::vector<float> ones(4, 1.0f);
  const auto p = weighted_percentiles(v, ones, std::vector<double>{12.5, 50, 0, 100});
  EXPECT_DOUBLE_EQ(p[0], 1.0);
  EXPECT_DOUBLE_EQ(p[1], 2.5);
  EXPECT_DOUBLE_EQ(p[2], 1.0);
  EXPECT_DOUBLE_EQ(p[3], 4.0);
  // A value weighted a quarter moves the percentiles away from it.
  const std::vector<float> light_top{1, 1, 1, 0.25f};
  EXPECT_LT(weighted_percentiles(v, light_top, std::vector<double>{75})[0],
            weighted_percentiles(v, ones, std::vector<double>{75})[0]);
  // Equal values keep their input order: the light one first here puts the heavy one last, at
  // position (1.25 - 0.5) / 2.25 instead of (1.25 - 0.125) / 2.25.
  const std::vector<double> tie{5, 5, 9};
  const std::vector<float> w{0.25f, 1, 1};
  EXPECT_NEAR(weighted_percentiles(tie, w, std::vector<double>{50})[0],
              5 + 4 * (0.5 - 0.75 / 2.25) / (1.75 / 2.25 - 0.75 / 2.25), 1e-12);
}

TEST(ToneGuards, NightFactor) {
  ToneAnchors q = DAYLIGHT;
  q[I_P75] = 0.38;
  q[I_MED] = 0.15;
  EXPECT_DOUBLE_EQ(tone_night_factor(q, std::nullopt), 0.625);
  EXPECT_NEAR(tone_night_factor(q, 1.5), 0.8125, 1e-12);
  EXPECT_DOUBLE_EQ(tone_night_factor(q, 3.0), 1.0);
  EXPECT_DOUBLE_EQ(tone_night_factor(q, 7.0), 1.0);
  EXPECT_DOUBLE_EQ(tone_night_factor(q, -2.0),
                   0.625);  // a dark scene keeps the histogram's verdict
  q[I_MED] = 0.05;
  EXPECT_DOUBLE_EQ(tone_night_factor(q, std::nullopt), 0.25);

  ToneMeasures in = daylight();
  in.q = q;
  Metrics m;
  const ToneTargets t = tone_targets(in, m);
  for (int i = 0; i < TONE_ANCHORS; ++i) EXPECT_DOUBLE_EQ(t.strength[i], TONE_STRENGTH[i] * 0.25);
}

TEST(ToneGuards, ShadowCapsFollowTheFifthPercentile) {
  struct Case {
    double p5, cap_ev, a0;
  } cases[] = {{0.0375, 1.4, 0.04}, {0.03, 0.9, 0.02}, {0.02, 0.9, 0.02}, {0.045, 1.9, 0.06}};
  for (const auto& c : cases) {
    ToneMeasures in = daylight();
    in.q[I_P5] = c.p5;
    Metrics m;
    const ToneTargets t = tone_targets(in, m);
    const double uncapped = c.p5 + 0.9 * (0.185 - c.p5);
    EXPECT_NEAR(t.tgt[I_P5], std::min(uncapped, c.p5 * std::pow(2.0, c.cap_ev)), 1e-12) << c.p5;
    EXPECT_NEAR(t.tgt[0], 0.01 + 0.9 * (c.a0 - 0.01), 1e-12) << c.p5;
  }
}

TEST(ToneGuards, FogKeepsItsVeil) {
  ToneMeasures clear = daylight(), fog = daylight();
  fog.range = 0.3;
  fog.q = {0.35, 0.37, 0.39, 0.42, 0.46, 0.5, 0.52, 0.6, 0.63, 0.65};
  clear.q = fog.q;
  Metrics m;
  const ToneTargets a = tone_targets(clear, m), b = tone_targets(fog, m);
  for (int i = 0; i < TONE_ANCHORS; ++i)
    EXPECT_NEAR(b.strength[i], a.strength[i] * 0.4444444, 1e-6) << i;
  EXPECT_LE(b.tgt[9] - b.tgt[0], 1.6 * 0.3 + 1e-12);
  EXPECT_GE(b.tgt[0], 0.5 * fog.q[0]);
}

TEST(ToneGuards, WhiteBibsAreNotPushedIntoGrey) {
  ToneMeasures in = daylight();
  in.q = {0.01, 0.04, 0.06, 0.2, 0.35, 0.5, 0.88, 0.92, 0.95, 0.97};  // dense top
  Metrics m;
  const ToneTargets t = tone_targets(in, m);
  EXPECT_DOUBLE_EQ(t.strength[I_P90], 0.2);
  EXPECT_DOUBLE_EQ(t.strength[I_P95], 0.2);
  EXPECT_DOUBLE_EQ(t.aim[I_P90], 0.85);
  EXPECT_DOUBLE_EQ(t.aim[I_P95], 0.9);
  EXPECT_DOUBLE_EQ(t.strength[8], TONE_STRENGTH[8]);
  // The spread case: strengths untouched.
  const ToneTargets d = tone_targets(daylight(), m);
  EXPECT_DOUBLE_EQ(d.strength[I_P90], TONE_STRENGTH[I_P90]);
}

TEST(ToneGuards, SunsetHalvesTheMidTones) {
  ToneMeasures in = daylight();
  in.sunset = true;
  Metrics m;
  const ToneTargets t = tone_targets(in, m);
  for (int i = 0; i < TONE_ANCHORS; ++i)
    EXPECT_DOUBLE_EQ(t.strength[i], TONE_STRENGTH[i] * (i >= 3 && i <= 5 ? 0.5 : 1.0)) << i;
  EXPECT_TRUE(std::get<bool>(m.get("tone_sunset")));
  Metrics none;
  tone_targets(daylight(), none);
  EXPECT_FALSE(none.contains("tone_sunset"));
}

TEST(ToneGuards, SunsetDetection) {
  // Orange sky over a darker warm foreground: warm, saturated top.
  Image sunset(64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      float* p = &sunset.at(x, y);
      const float t = y / 48.0f;
      p[0] = 0.95f - 0.4f * t;
      p[1] = 0.55f - 0.3f * t;
      p[2] = 0.2f - 0.1f * t;
    }
  EXPECT_TRUE(is_sunset(sunset));
  EXPECT_FALSE(is_sunset(uniform(64, 48, 0.5f, 0.5f, 0.5f)));
  EXPECT_FALSE(is_sunset(uniform(64, 48, 0.2f, 0.4f, 0.8f)));
  // Warm on average but pale: the most saturated pixels are not warm enough.
  EXPECT_FALSE(is_sunset(uniform(64, 48, 0.8f, 0.7f, 0.62f)));
}

TEST(ToneGuards, FaceRuleLiftsDarkAndLowersBrightFaces) {
  Metrics m0;
  const ToneTargets plain = tone_targets(daylight(), m0);
  struct Case {
    double fmed;
    int anchor;
    double expected;
  } cases[] = {
      // Dark face on the 25th percentile (left at 0.256 by the curve): lifted by
      // (0.32 / 0.256)^0.4, under the +0.2 EV and +0.5 EV limits.
      {0.2, 3, plain.tgt[3] * std::pow(0.32 / plain.tgt[3], 0.4)},
      // Darker still, near the 10th percentile: the lift would exceed +0.5 EV over the anchor,
      // which already holds more: nothing.
      {0.055, I_P10, plain.tgt[I_P10]},
      // Bright face: -0.4 EV, then no lower than the anchor below it.
      {0.9, 8, std::max(plain.tgt[7], plain.tgt[8] * std::pow(2.0, -0.4))},
      // Face in a good range: nothing.
      {0.5, I_P75, plain.tgt[I_P75]},
  };
  for (const auto& c : cases) {
    ToneMeasures in = daylight();
    in.face_median = c.fmed;
    Metrics m;
    const ToneTargets t = tone_targets(in, m);
    EXPECT_NEAR(t.tgt[c.anchor], c.expected, 1e-12) << c.fmed;
    EXPECT_DOUBLE_EQ(m.number("tone_face_med"), c.fmed);
    EXPECT_TRUE(m.contains("tone_face_out"));
  }
}

TEST(ToneGuards, SubjectSafetyNet) {
  Metrics m0;
  const ToneTargets plain = tone_targets(daylight(), m0);
  ToneMeasures in = daylight();
  in.has_subject = true;
  in.subject_level = 0.045;  // under the 10th percentile: left at about 0.126
  Metrics m;
  const ToneTargets t = tone_targets(in, m);
  ASSERT_EQ(t.q1.size(), 11u);
  EXPECT_DOUBLE_EQ(t.q1[2], 0.045);
  // Lifted, but kept 0.01 under the next anchor's target.
  EXPECT_NEAR(t.tgt1[2], plain.tgt[I_P10] - 0.01, 1e-12);
  EXPECT_DOUBLE_EQ(m.number("tone_subject"), 0.045);
  EXPECT_NEAR(m.number("tone_subject_out"), plain.tgt[I_P10] - 0.01, 0.0005);
  EXPECT_EQ(t.tgt, plain.tgt);  // the targets themselves are untouched

  for (const double level : {0.3, 0.02}) {  // readable already / too dark to be a subject
    in.subject_level = level;
    Metrics none;
    EXPECT_EQ(tone_targets(in, none).q1.size(), 10u) << level;
    EXPECT_FALSE(none.contains("tone_subject"));
  }
}

TEST(ToneShoulder, WorkedValues) {
  EXPECT_DOUBLE_EQ(tone_shoulder_strength(0.0), 1.1);
  EXPECT_NEAR(tone_shoulder_strength(0.06), 1.4, 1e-12);
  EXPECT_DOUBLE_EQ(tone_shoulder_strength(0.26), 2.6);
  EXPECT_DOUBLE_EQ(tone_shoulder_strength(0.9), 2.6);
  EXPECT_NEAR(tone_shoulder(0.92, 1.1), 0.892, 0.0005);
  EXPECT_NEAR(tone_shoulder(0.92, 1.4), 0.887, 0.0005);
  EXPECT_NEAR(tone_shoulder(0.92, 2.6), 0.875, 0.0005);
  EXPECT_DOUBLE_EQ(tone_shoulder(1.0, 2.6), 1.0);
  EXPECT_DOUBLE_EQ(tone_shoulder(0.84, 2.6), 0.84);
}

TEST(ToneThumbnail, CanonicalSizeAndBoxMeans) {
  struct Case {
    int w, h, tw, th;
  } cases[] = {{3000, 2000, 512, 341}, {1400, 933, 512, 341}, {512, 300, 512, 300},
               {1, 1, 1, 1},           {3, 20000, 1, 512},    {20000, 3, 512, 1}};
  for (const auto& c : cases) {
    const ToneThumbnail t = tone_thumbnail(uniform(c.w, c.h, 0.2f, 0.5f, 0.9f), nullptr);
    EXPECT_EQ(t.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(t.height, c.th) << c.w << "x" << c.h;
    const float l = luma_of(0.2f, 0.5f, 0.9f);
    EXPECT_NEAR(t.lum[t.lum.size() / 2], l, 1e-6);
    EXPECT_NEAR(t.lum.back(), l, 1e-6);
    EXPECT_EQ(t.colour.empty(), std::max(c.w, c.h) <= 512);
  }
  // Two columns of different grey in each 2-pixel footprint average out.
  Image stripes(1024, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 1024; ++x)
      for (int c = 0; c < 3; ++c) stripes.at(x, y, c) = x % 2 ? 0.6f : 0.2f;
  const ToneThumbnail t = tone_thumbnail(stripes, nullptr);
  ASSERT_EQ(t.width, 512);
  EXPECT_NEAR(t.lum[100], 0.4, 1e-6);
  EXPECT_NEAR(t.colour.at(100, 2, 0), 102.0 / 255.0, 1e-6);  // (51 + 153) / 2 in 8 bits
}

TEST(ToneThumbnail, FlatBrightSkyCountsAQuarter) {
  Image img(300, 300);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x) {
      // Flat bright band at the top, flat bright band at the bottom, textured middle.
      const float v = (y < 60 || y >= 270) ? 0.8f : 0.2f + 0.3f * ((x * 7 + y * 13) % 10) / 10.0f;
      for (int c = 0; c < 3; ++c) img.at(x, y, c) = v;
    }
  const ToneThumbnail t = tone_thumbnail(img, nullptr);
  EXPECT_FLOAT_EQ(t.weight[10 * 300 + 150], 0.25f);  // sky
  EXPECT_FLOAT_EQ(t.weight[60 * 300 + 150], 1.0f);   // edge of the sky: not flat
  EXPECT_FLOAT_EQ(t.weight[280 * 300 + 150], 1.0f);  // flat and bright but not at the top
  EXPECT_FLOAT_EQ(t.weight[150 * 300 + 150], 1.0f);
  // The sky pulls the middle anchors less than its share of pixels would.
  ToneAnchors plain;
  const std::vector<double> v(t.lum.begin(), t.lum.end());
  const ToneAnchors q = tone_anchors(v, t.weight, &plain);
  EXPECT_LT(q[I_P75], plain[I_P75]);
  EXPECT_DOUBLE_EQ(q[0], plain[0]);  // the extremes are never sky-weighted
  EXPECT_DOUBLE_EQ(q[9], plain[9]);
}

TEST(ToneThumbnail, PersonMaskBelowTwoPerMilleIsNoMask) {
  Image img = uniform(400, 300, 0.4f, 0.4f, 0.4f);
  Plane mask(400, 300, 0.0f);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) mask.at(x, y) = 1.0f;  // 0.17 %
  EXPECT_TRUE(tone_thumbnail(img, &mask).mask.empty());
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 20; ++x) mask.at(x, y) = 1.0f;  // 0.5 %
  EXPECT_FALSE(tone_thumbnail(img, &mask).mask.empty());
}

TEST(AdaptiveTone, WritesItsMetricsAndStaysInRange) {
  const Image img = testing::synthetic_photo(900, 600, 4);
  Metrics m;
  const Image out = adaptive_tone(img.clone(), m, {}, {}, 4.2, nullptr);
  EXPECT_TRUE(all_within_unit(out));
  for (const char* key : {"tone_k", "tone_bv", "tone_mid_ev"}) EXPECT_TRUE(m.contains(key)) << key;
  EXPECT_DOUBLE_EQ(m.number("tone_bv"), 4.2);
  Metrics no_bv;
  adaptive_tone(img.clone(), no_bv, {}, {}, std::nullopt, nullptr);
  EXPECT_FALSE(no_bv.contains("tone_bv"));
}

TEST(AdaptiveTone, PreviewAndExportTakeTheSameDecisions) {
  const Image big = testing::synthetic_photo(3000, 2000, 11);
  Image preview(1400, 933);
  for (int c = 0; c < 3; ++c)
    insert_channel(preview, resize_plane(extract_channel(big, c), 1400, 933), c);
  Metrics a, b;
  adaptive_tone(big.clone(), a, {}, {}, std::nullopt, nullptr);
  adaptive_tone(preview.clone(), b, {}, {}, std::nullopt, nullptr);
  EXPECT_NEAR(a.number("tone_k"), b.number("tone_k"), 0.011);
  EXPECT_NEAR(a.number("tone_mid_ev"), b.number("tone_mid_ev"), 0.011);
}

TEST(AdaptiveTone, OnlyTheLargestFaceCountsAndOnlyFromThreePerMille) {
  const Image img = testing::synthetic_photo(600, 400, 2);
  Metrics small;
  adaptive_tone(img.clone(), small, {}, {{0.1, 0.1, 0.05, 0.05}, {0.5, 0.5, 0.04, 0.04}},
                std::nullopt, nullptr);
  EXPECT_FALSE(small.contains("tone_face_med"));
  Metrics big;
  adaptive_tone(img.clone(), big, {}, {{0.1, 0.1, 0.05, 0.05}, {0.4, 0.3, 0.2, 0.3}}, std::nullopt,
                nullptr);
  EXPECT_TRUE(big.contains("tone_face_med"));
}

TEST(AdaptiveTone, BlackPixelsGetAnOffsetNotAGain) {
  Image img = testing::synthetic_photo(200, 150, 5);
  for (int c = 0; c < 3; ++c) img.at(7, 7, c) = 0.0f;
  Metrics m;
  const Image out = adaptive_tone(img.clone(), m, {}, {}, std::nullopt, nullptr);
  // A gain would keep black at 0; the offset gives a neutral value: the curve's own black.
  EXPECT_EQ(out.at(7, 7, 0), out.at(7, 7, 1));
  EXPECT_EQ(out.at(7, 7, 1), out.at(7, 7, 2));
}

}  // namespace
}  // namespace trevane::develop
