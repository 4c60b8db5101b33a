// Worked examples of the grading rules, each on colours whose result can be derived by hand.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "looks/xmp_lut.hpp"

namespace trevane::looks {
namespace {

using Rgb = std::array<double, 3>;

Rgb grade(const Rgb& c, const Preset& p) {
  const auto out = apply_grade(c, p);
  return {out[0], out[1], out[2]};
}

// Saturation of a result in the hexcone model.
double saturation_of(const Rgb& c) {
  const double mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
  return mx > 0 ? (mx - mn) / mx : 0;
}

// Test inputs given as hue (degrees), saturation and value.
Rgb from_hsv(double hue_deg, double s, double v) {
  const double h = std::fmod(hue_deg / 60.0 + 6.0, 6.0);
  const double c = v * s, x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1)), m = v - c;
  const int sector = static_cast<int>(h);
  const Rgb table[6] = {{c, x, 0}, {x, c, 0}, {0, c, x}, {0, x, c}, {x, 0, c}, {c, 0, x}};
  const Rgb& t = table[sector];
  return {t[0] + m, t[1] + m, t[2] + m};
}

void expect_rgb(const Rgb& actual, const Rgb& expected, double tolerance, const std::string& what) {
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(actual[c], expected[c], tolerance) << what << " channel " << c;
}

TEST(CurveTable, DiagonalsAndSinglePointsAreNoCurve) {
  EXPECT_FALSE(monotone_lut({}));
  EXPECT_FALSE(monotone_lut({{128, 200}}));
  EXPECT_FALSE(monotone_lut({{0, 0}, {255, 255}}));
  EXPECT_FALSE(monotone_lut({{255, 255}, {64, 64}, {0, 0}}));
  EXPECT_FALSE(monotone_lut({{0, 0}, {128, 128.0001}, {255, 255}}));  // within the tolerance
  EXPECT_TRUE(monotone_lut({{0, 0}, {128, 129}, {255, 255}}));
  EXPECT_TRUE(monotone_lut({{0, 10}, {255, 245}}));
}

TEST(CurveTable, MonotoneHermiteWorkedExample) {
  // Points (0,0) (64,128) (255,255): slopes 2 and 127/191, inner tangent their harmonic mean
  // 508/509, end tangents the end slopes. Mid-interval values from the Hermite form:
  //   x = 32/255:   y = 64/255 + (8/255)(2 - 508/509)                       = 0.2824146
  //   x = 159.5/255: y = (383/255)/2 + (1/8)(191/255)(508/509 - 127/191)   = 0.7821690
  const auto table = monotone_lut({{64, 128}, {0, 0}, {255, 255}});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->values.size(), std::size_t(CURVE_SAMPLES));
  EXPECT_EQ(table->values.front(), 0.0);
  EXPECT_EQ(table->values.back(), 1.0);
  EXPECT_NEAR(apply_curve(*table, 64 / 255.0), 128 / 255.0, 2e-6);
  EXPECT_NEAR(apply_curve(*table, 32 / 255.0), 0.2824146, 2e-6);
  EXPECT_NEAR(apply_curve(*table, 159.5 / 255.0), 0.7821690, 2e-6);
}

TEST(CurveTable, NoOvershootClippingAndEnds) {
  // A steep S: an ordinary cubic spline swings below 0 and above 1 around the step.
  const auto s = monotone_lut({{0, 0}, {100, 5}, {110, 250}, {255, 255}});
  ASSERT_TRUE(s);
  for (std::size_t i = 1; i < s->values.size(); ++i) ASSERT_GE(s->values[i], s->values[i - 1]) << i;
  // A point above 255 is clipped to 1, not extrapolated.
  const auto high = monotone_lut({{0, 0}, {128, 300}, {255, 255}});
  ASSERT_TRUE(high);
  EXPECT_EQ(apply_curve(*high, 128 / 255.0), 1.0);
  // Inputs outside the points' range take the end values.
  const auto mid = monotone_lut({{64, 32}, {192, 224}});
  ASSERT_TRUE(mid);
  EXPECT_NEAR(apply_curve(*mid, 0.0), 32 / 255.0, 1e-12);
  EXPECT_NEAR(apply_curve(*mid, 1.0), 224 / 255.0, 1e-12);
  // Two points on one input level: the first stands, and nothing is infinite.
  const auto twice = monotone_lut({{0, 0}, {128, 64}, {128, 200}, {255, 255}});
  const auto once = monotone_lut({{0, 0}, {128, 64}, {255, 255}});
  ASSERT_TRUE(twice && once);
  EXPECT_EQ(twice->values, once->values);
}

TEST(Grade, AnEmptyPresetChangesNothing) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> colours(3000);
  for (double& v : colours) v = u(rng);
  colours[0] = colours[1] = colours[2] = 0.0;  // black: no saturation, no hue
  const auto out = apply_grade(colours, Preset{});
  for (std::size_t i = 0; i < colours.size(); ++i) ASSERT_NEAR(out[i], colours[i], 1e-12) << i;
}

TEST(Grade, BandWeightsFadeToNothingSixtyDegreesOut) {
  // Saturation -100 in one band scales a colour's saturation by 1 - w, w = cos^2 of the distance
  // over 60 degrees times a quarter turn.
  struct Case {
    const char* band;
    int index;
    double hue, weight;
  } cases[] = {
      {"Blue", 5, 235, 1.0},       {"Blue", 5, 250, 0.8535534},  // 15 degrees
      {"Blue", 5, 265, 0.5},       {"Blue", 5, 205, 0.5},        // 30 either side
      {"Blue", 5, 280, 0.1464466}, {"Blue", 5, 295, 0.0},        // 45, 60
      {"Blue", 5, 60, 0.0},        {"Red", 0, 350, 0.9330127},   // 10 across 0
      {"Magenta", 7, 10, 0.25},    {"Orange", 1, 35, 1.0},       // 40 across 0
  };
  for (const auto& c : cases) {
    Preset p;
    p.sat[c.index] = -100;
    const Rgb out = grade(from_hsv(c.hue, 0.8, 1.0), p);
    EXPECT_NEAR(saturation_of(out), 0.8 * (1 - c.weight), 1e-7) << c.band << " at " << c.hue;
  }
}

TEST(Grade, HueAndLuminanceBands) {
  struct Case {
    const char* what;
    int band;
    double hue, lum;
    Rgb in, expected;
  } cases[] = {
      {"red +100 turns red 30 degrees", 0, 100, 0, {1, 0, 0}, {1, 0.5, 0}},
      {"red -100 turns it back 30", 0, -100, 0, {1, 0, 0}, {1, 0, 0.5}},
      {"red leaves blue alone", 0, 100, 0, {0, 0, 1}, {0, 0, 1}},
      {"yellow (red/green tie)", 2, 100, 0, {1, 1, 0}, {0.5, 1, 0}},
      {"aqua (green/blue tie)", 4, -100, 0, {0, 1, 1}, {0, 1, 0.5}},
      {"greys have no hue to move", 0, 100, 0, {0.4, 0.4, 0.4}, {0.4, 0.4, 0.4}},
      // At the band's centre the value moves by half the setting.
      {"blue luminance +100", 5, 0, 100, from_hsv(235, 1, 0.5), from_hsv(235, 1, 0.75)},
      {"blue luminance -100", 5, 0, -100, from_hsv(235, 1, 0.5), from_hsv(235, 1, 0.25)},
      {"luminance clips at 1", 5, 0, 100, from_hsv(235, 1, 1), from_hsv(235, 1, 1)},
      // Pure blue sits at 240, 5 degrees out: w = cos^2(7.5) = 0.9829629.
      {"pure blue", 5, 0, 100, {0, 0, 0.5}, {0, 0, 0.5 * (1 + 0.5 * 0.9829629)}},
  };
  for (const auto& c : cases) {
    Preset p;
    p.hue[c.band] = c.hue;
    p.lum[c.band] = c.lum;
    expect_rgb(grade(c.in, p), c.expected, 1e-7, c.what);
  }
}

TEST(Grade, SaturationAndVibrance) {
  Preset more, less, vivid;
  more.saturation = 100;
  less.saturation = -100;
  vivid.vibrance = 100;
  // (1, 0.8, 0.6): hue 30, saturation 0.4, value 1.
  const Rgb orange{1, 0.8, 0.6};
  expect_rgb(grade(orange, more), {1, 0.6, 0.2}, 1e-9, "saturation doubled");
  expect_rgb(grade(orange, less), {1, 1, 1}, 1e-9, "saturation removed");
  // Vibrance: skin (orange band, 5 degrees away: w = cos^2(7.5) = 0.9829629) gets about half:
  // s = 0.4 + (1 - 0.5 w)(0.6)(0.4)(2) = 0.6440889; far from orange the full boost: 0.88.
  EXPECT_NEAR(saturation_of(grade(orange, vivid)), 0.6440889, 1e-7);
  EXPECT_NEAR(saturation_of(grade(from_hsv(235, 0.4, 1), vivid)), 0.88, 1e-9);
  expect_rgb(grade({0.3, 0.3, 0.3}, vivid), {0.3, 0.3, 0.3}, 1e-12, "grey");
}

TEST(Grade, SplitToningBalanceMovesThePivot) {
  // Grey 0.35; shadows tinted red, highlights blue, both at 100. Tints (hue colour minus its
  // luma): red (0.7874, -0.2126, -0.2126), blue (-0.0722, -0.0722, 0.9278). Pivot 0.5 + 0.4 b.
  const Rgb red{0.7874, -0.2126, -0.2126}, blue{-0.0722, -0.0722, 0.9278};
  struct Case {
    double balance, shadow_weight, highlight_weight;
  } cases[] = {
      {0, 0.1643168, 0},     // (0.15 / 0.5)^1.5
      {50, 0.3535534, 0},    // pivot 0.7: (0.35 / 0.7)^1.5
      {-50, 0, 0.0190901},   // pivot 0.3: ((0.35 - 0.3) / 0.7)^1.5
      {-100, 0, 0.1464017},  // pivot 0.1: (0.25 / 0.9)^1.5
      {-300, 0, 0.1464017},  // balance clipped to -100
  };
  for (const auto& c : cases) {
    Preset p;
    p.split_sh_hue = 0;
    p.split_sh_sat = 100;
    p.split_hi_hue = 240;
    p.split_hi_sat = 100;
    p.split_balance = c.balance;
    Rgb expected;
    for (int k = 0; k < 3; ++k)
      expected[k] = 0.35 + red[k] * c.shadow_weight * 0.6 + blue[k] * c.highlight_weight * 0.6;
    const Rgb out = grade({0.35, 0.35, 0.35}, p);
    expect_rgb(out, expected, 2e-7, "balance " + std::to_string(c.balance));
    EXPECT_NEAR(0.2126 * out[0] + 0.7152 * out[1] + 0.0722 * out[2], 0.35, 1e-12);
  }
}

TEST(Grade, ColourGradeBlendingScalesTheWheels) {
  // Grey 0.5 (midtone weight 1) with a green midtone wheel at 50: offset tint(120) * 0.5 * k,
  // k = 0.5 (0.5 + blend), tint(120) = (-0.7152, 0.2848, -0.7152).
  const Rgb green{-0.7152, 0.2848, -0.7152};
  const std::pair<double, double> blends[] = {{0, 0.25}, {50, 0.5}, {100, 0.75}, {150, 0.75}};
  for (const auto& [blend, k] : blends) {
    Preset p;
    p.cg_mid_hue = 120;
    p.cg_mid_sat = 50;
    p.cg_blend = blend;
    Rgb expected;
    for (int c = 0; c < 3; ++c) expected[c] = 0.5 + green[c] * 0.5 * k;
    expect_rgb(grade({0.5, 0.5, 0.5}, p), expected, 1e-9, "blend " + std::to_string(blend));
  }
  // Grey 0.2: shadow weight (0.3 / 0.5)^1.5 = 0.4647580, midtone weight 1 - 2 * 0.3 = 0.4,
  // highlight weight 0, global weight 1; default blend, k = 0.5.
  Preset p;
  p.cg_sh_hue = 0;
  p.cg_sh_sat = 100;
  p.cg_mid_hue = 240;
  p.cg_mid_sat = 100;
  p.cg_hi_hue = 120;
  p.cg_hi_sat = 100;
  p.cg_global_hue = 120;
  p.cg_global_sat = 10;
  const Rgb red{0.7874, -0.2126, -0.2126}, blue{-0.0722, -0.0722, 0.9278};
  Rgb expected;
  for (int c = 0; c < 3; ++c)
    expected[c] = 0.2 + (red[c] * 0.4647580 + blue[c] * 0.4 + green[c] * 0.1) * 0.5;
  expect_rgb(grade({0.2, 0.2, 0.2}, p), expected, 2e-7, "four wheels");
}

TEST(Grade, BatchesAndSingleColoursAgree) {
  // Colours graded together (several batches, a partial last one) and one at a time must be the
  // same numbers: a kernel that mixed lanes or mishandled the tail would show here.
  Preset p;
  p.curve = Curve{{0, 10}, {128, 140}, {255, 245}};
  p.curve_b = Curve{{0, 20}, {255, 230}};
  p.hue = {10, -20, 30, 0, 15, -30, 0, 5};
  p.sat = {5, 20, -10, -15, 15, 15, 0, 0};
  p.lum = {0, 10, 5, -10, -10, -20, 0, 0};
  p.vibrance = 35;
  p.saturation = -5;
  p.split_sh_sat = 20;
  p.split_sh_hue = 220;
  p.split_hi_sat = 15;
  p.split_hi_hue = 40;
  p.cg_sh_sat = 10;
  p.cg_sh_hue = 210;
  p.cg_global_sat = 5;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> colours(3 * 1001);
  for (double& v : colours) v = u(rng);
  const auto together = apply_grade(colours, p);
  for (std::size_t i = 0; i < colours.size(); i += 3) {
    const auto alone = apply_grade(std::span(colours).subspan(i, 3), p);
    for (int c = 0; c < 3; ++c) ASSERT_EQ(together[i + c], alone[c]) << i;
  }
}

TEST(Grade, ResultsStayInRangeWhateverTheInput) {
  Preset wild;
  wild.vibrance = 1e300;
  wild.saturation = -1e300;
  wild.hue.fill(1e300);
  wild.lum.fill(-1e300);
  wild.split_sh_sat = 1e300;
  wild.cg_global_sat = -1e300;
  wild.cg_global_hue = 1e300;
  const std::vector<double> colours = {-1, 2, 0.5, 0.2, 0.4, 0.6, 1e300, -1e300, 0, 1, 1, 1};
  for (const Preset& p : {Preset{}, wild}) {
    for (double v : apply_grade(colours, p)) {
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
    }
  }
}

}  // namespace
}  // namespace trevane::looks
