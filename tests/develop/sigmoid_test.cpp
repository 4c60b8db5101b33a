#include "develop/sigmoid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "develop/colour.hpp"
#include "develop/numbers.hpp"
#include "support/fixtures.hpp"

namespace trevane::develop {
namespace {

const double TARGET = 0.0967 * std::pow(2.0, 0.45);  // default target_median 0.38

Image uniform(int w, int h, float r, float g, float b) {
  Image img(w, h);
  for (std::size_t i = 0; i < img.pixel_count(); ++i) {
    img.data()[3 * i] = r;
    img.data()[3 * i + 1] = g;
    img.data()[3 * i + 2] = b;
  }
  return img;
}

TEST(SigmoidParams, SolveGivesTheDocumentedQuintuples) {
  struct Case {
    double contrast, paper_exp, film_fog;
  } cases[] = {{1.65, 0.277, 0.00223}, {1.5, 0.354, 0.00143}};
  for (const auto& c : cases) {
    const auto p = sigmoid_solve_params(c.contrast);
    EXPECT_NEAR(p.white, 1.0, 1e-12);
    EXPECT_NEAR(p.paper_exp, c.paper_exp, 0.0005) << c.contrast;
    EXPECT_NEAR(p.film_fog, c.film_fog, 0.000005) << c.contrast;
    EXPECT_NEAR(p.film_power, c.contrast, 1e-4);
    EXPECT_EQ(p.paper_power, 1.0);
    // The curve's anchors: black target at 0, middle grey kept, white approached.
    EXPECT_NEAR(sigmoid_curve(0.0f, p), 0.000152, 1e-7);
    EXPECT_NEAR(sigmoid_curve(0.1845f, p), 0.1845, 1e-6);
    EXPECT_GT(sigmoid_curve(1000.0f, p), 0.999f);
    EXPECT_LT(sigmoid_curve(1000.0f, p), 1.0f);
  }
}

TEST(SigmoidParams, CacheKeysOnThreeDecimalsAndIsThreadSafe) {
  const auto a = sig_params(1.6504), b = sig_params(1.6496), c = sigmoid_solve_params(1.65);
  EXPECT_EQ(a.paper_exp, c.paper_exp);
  EXPECT_EQ(b.film_fog, c.film_fog);
  std::vector<std::thread> threads;
  std::vector<double> fogs(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &fogs] { fogs[t] = sig_params(t % 2 ? 1.201 : 1.2).film_fog; });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(fogs[t], sigmoid_solve_params(t % 2 ? 1.201 : 1.2).film_fog);
}

TEST(SigmoidExposure, DeadBandAndNightBound) {
  // Raw deviation in EV -> corrected EV, without EXIF.
  struct Band {
    double raw, expected;
  } band[] = {{0.1, 0.003}, {0.35, 0.113}, {0.5, 0.275}, {1.0, 0.959}, {2.0, 1.6}};
  for (const auto& c : band) {
    const double med = TARGET / std::pow(2.0, c.raw);
    EXPECT_NEAR(sigmoid_correction_ev(med, 0.38, std::nullopt), c.expected, 0.0006) << c.raw;
  }
  // The worked examples: medians 0.10, 0.066 (with and without a dark scene) and 0.3.
  EXPECT_NEAR(sigmoid_correction_ev(0.10, 0.38, std::nullopt), 0.16, 0.005);
  EXPECT_NEAR(std::pow(2.0, 2.2 + sigmoid_correction_ev(0.10, 0.38, std::nullopt)), 5.14, 0.01);
  EXPECT_NEAR(sigmoid_correction_ev(0.066, 0.38, std::nullopt), 0.96, 0.005);
  EXPECT_NEAR(std::pow(2.0, 2.2 + sigmoid_correction_ev(0.066, 0.38, 1.5)), 6.96, 0.01);
  EXPECT_DOUBLE_EQ(sigmoid_correction_ev(0.066, 0.38, 1.5), 0.6);
  EXPECT_DOUBLE_EQ(sigmoid_correction_ev(0.066, 0.38, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(sigmoid_correction_ev(0.066, 0.38, -2.0), 0.0);
  EXPECT_DOUBLE_EQ(sigmoid_correction_ev(0.3, 0.38, std::nullopt), -0.7);
  EXPECT_DOUBLE_EQ(sigmoid_correction_ev(0.3, 0.38, -2.0), -0.7);  // darkening stays allowed
  EXPECT_DOUBLE_EQ(sigmoid_correction_ev(0.0, 0.38, std::nullopt), 1.6);
}

TEST(SigmoidExposure, DisplayReferredDarkeningHoldsWhiteAndPlacesTheMedian) {
  // L -> g L / (1 + keep L): white stays white, the median lands where 2^c would put it, and the
  // mapping never reverses.
  // With less of the white held (a frame mostly clipped), white comes down to the level asked,
  // the plain gain 2^c at the end, and the median still lands in the same place.
  for (const double held : {1.0, 0.5, 0.0})
    for (const double median : {0.05, 0.2, 0.6, 0.97})
      for (const double c : {-0.3, -1.3, -2.0}) {
        const double plain = std::pow(2.0, c), white = plain + (1.0 - plain) * held;
        const KeptGain k = sigmoid_kept_gain(median, c, white);
        auto map = [&](double L) { return k.gain * L / (1.0 + k.keep * L); };
        EXPECT_NEAR(map(1.0), white, 1e-6) << held << " " << median << " " << c;
        EXPECT_NEAR(map(median), median * plain, 1e-6 * median)
            << held << " " << median << " " << c;
        for (double L = 0.0; L < 1.0; L += 0.01) EXPECT_LT(map(L), map(L + 0.01));
        if (held == 0.0) {
          EXPECT_NEAR(k.keep, 0.0, 1e-6);
        }
      }
  EXPECT_EQ(sigmoid_held_white(0.1), 1.0);
  EXPECT_EQ(sigmoid_held_white(0.6), 0.0);
  // The darkening bound and the dead band of a display-referred photo: a median 1.8 stops over
  // the target is brought 1.8 stops down (beyond the RAW decode's -0.7), and one 0.4 stop off
  // moves more than the RAW decode's band would move it.
  const double over = TARGET * std::pow(2.0, 1.8);
  EXPECT_NEAR(sigmoid_correction_ev(over, 0.38, std::nullopt, 0.0, SIGMOID_KEPT_LOWEST_EV,
                                    SIGMOID_KEPT_DEADBAND_EV),
              -1.8, 0.01);
  EXPECT_DOUBLE_EQ(sigmoid_correction_ev(over, 0.38, std::nullopt), SIGMOID_LOWEST_EV);
  const double near = TARGET / std::pow(2.0, 0.4);
  EXPECT_GT(sigmoid_correction_ev(near, 0.38, std::nullopt, 0.0, SIGMOID_KEPT_LOWEST_EV,
                                  SIGMOID_KEPT_DEADBAND_EV),
            sigmoid_correction_ev(near, 0.38, std::nullopt) + 0.03);
  // The key moves the target: shifted a stop, a photo a stop brighter gets what it got before.
  EXPECT_NEAR(sigmoid_correction_ev(TARGET * 4.0, 0.38, std::nullopt, 1.0, -3.0),
              sigmoid_correction_ev(TARGET * 2.0, 0.38, std::nullopt, 0.0, -3.0), 1e-9);
}

TEST(SigmoidTone, MetricsForAPhotoAlreadyOnTarget) {
  // A grey whose chain-gained linear luminance equals the target: no correction.
  const double lin = TARGET / std::pow(2.0, 2.2);
  const float v = static_cast<float>(1.099 * std::pow(lin, 1 / 2.222) - 0.099);
  Metrics m;
  DevelopOptions o;
  sigmoid_tone(uniform(64, 48, v, v, v), o, m, 4.0);
  EXPECT_EQ(m.number("sigmoid_corr_ev"), 0.0);
  EXPECT_EQ(m.number("gain"), 4.595);
  EXPECT_EQ(m.number("tone_bv"), 4.0);
  EXPECT_EQ(m.number("sigmoid_contrast"), 1.65);
  std::vector<std::string> keys;
  for (const auto& e : m.entries()) keys.push_back(e.first);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"gain", "sigmoid_corr_ev", "tone_bv", "sigmoid_contrast"}));
}

TEST(SigmoidTone, RawDecodeTakesTheOptionsScaledToRenderNeutrally) {
  // The same options give a RAW decode the gentler curve and no extra saturation at their
  // defaults; a camera JPEG keeps them as set; the sliders still move both.
  struct Case {
    double contrast, saturation;
    Source source;
    double curve_contrast, applied_saturation;
  };
  const Image grey = testing::synthetic_photo(64, 48, 1);
  for (const Case c : {Case{1.65, 1.08, Source::raw, 1.5, 1.0},
                       Case{1.65, 1.08, Source::display_referred, 1.65, 1.08},
                       Case{2.2, 1.3, Source::raw, 2.0, 1.3 / 1.08},
                       Case{1.1, 0.9, Source::display_referred, 1.1, 0.9}}) {
    DevelopOptions o;
    o.sigmoid_contrast = c.contrast;
    Metrics m;
    const SigmoidTone tone = plan_sigmoid_tone(grey, o, m, std::nullopt, c.source);
    const SigmoidParams want = sig_params(c.curve_contrast);
    EXPECT_EQ(tone.params.film_power, want.film_power) << c.contrast;
    EXPECT_EQ(tone.params.paper_exp, want.paper_exp) << c.contrast;
    // The metric keeps the photographer's figure.
    EXPECT_EQ(m.number("sigmoid_contrast"), round_to(c.contrast, 2));
    EXPECT_NEAR(sigmoid_saturation_for(c.saturation, c.source), c.applied_saturation, 1e-12);
  }
}

TEST(SigmoidTone, GreyRampMatchesTheExactFormulas) {
  // Grey pixels pass the colour steps unchanged, so the output is the composition of the three
  // transfer functions: this pins the tables the fast path reads against the exact formulas.
  Image img(1024, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 1024; ++x)
      for (int c = 0; c < 3; ++c) img.at(x, y, c) = x / 1023.0f * (y == 3 ? 1.2f : 1.0f);
  // The ramp's median is far above the target, so the correction is the lower bound.
  Metrics m;
  DevelopOptions o;
  const Image out = sigmoid_tone(img.clone(), o, m, std::nullopt);
  ASSERT_EQ(m.number("sigmoid_corr_ev"), -0.7);
  // A RAW decode (the default source) takes the default contrast 1.65 as 1.5.
  const auto p = sigmoid_solve_params(1.5);
  const float chain = static_cast<float>(std::pow(2.0, 2.2)),
              corr = static_cast<float>(std::pow(2.0, -0.7));
  double worst = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 1024; ++x) {
      const float in = std::clamp(img.at(x, y, 0), 0.0f, 1.0f);
      const float expected = linear_to_srgb(sigmoid_curve(bt709_to_linear(in) * chain * corr, p));
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(double(out.at(x, y, c)) - expected));
      EXPECT_NEAR(out.at(x, y, 0), out.at(x, y, 1), 5e-6);
      EXPECT_NEAR(out.at(x, y, 1), out.at(x, y, 2), 5e-6);
    }
  EXPECT_LT(worst, 3e-5);
}

// The vector loop against the exact formulas, pixel by pixel, where the colour steps matter:
// saturated and skin colours, inputs outside [0, 1], greys and colours a rounding step from grey
// (two equal channels, ties broken differently by the two forms), at the gains photos get.
TEST(SigmoidTone, VectorLoopMatchesTheExactFormulasOnColours) {
  std::vector<std::array<float, 3>> pixels = {
      {1, 0, 0},
      {0, 1, 0},
      {0, 0, 1},
      {1, 1, 0},
      {0.85f, 0.6f, 0.45f},
      {0.35f, 0.55f, 0.9f},
      {0.02f, 0.01f, 0.03f},
      {1, 1, 1},
      {0, 0, 0},
      {-0.3f, 0.5f, 1.4f},
      {2.0f, -1.0f, 0.5f},
      {0.5f, 0.5f, 0.5f},
      {0.5f, 0.5f, 0.5000001f},
      {0.5f, 0.50000006f, 0.5f},
      {0.7f, 0.7f, 0.2f},
      {0.2f, 0.2f, 0.7f},
      {0.7f, 0.2f, 0.7f},
      {0.081f, 0.0809f, 0.0811f},
      {0.999f, 0.998f, 1.0f},
      {1e-7f, 0, 2e-7f},
  };
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  for (int i = 0; i < 4000; ++i) pixels.push_back({next(), next(), next()});
  // The plain gains, and the white-holding darkening a display-referred photo gets.
  const KeptGain kept = sigmoid_kept_gain(0.3, -1.3);
  const std::pair<float, float> gains[] = {
      {1.0f, 0.0f}, {0.6f, 0.0f}, {4.59479f, 0.0f}, {12.0f, 0.0f}, {kept.gain, kept.keep}};
  // Lengths that leave every possible tail after the last whole vector.
  for (std::size_t n : {pixels.size(), pixels.size() - 1, pixels.size() - 3, std::size_t{5}}) {
    for (const auto& [gain, keep] : gains) {
      for (const double contrast : {1.5, 1.65, 2.2}) {
        const SigmoidParams p = sigmoid_solve_params(contrast, contrast == 2.2 ? 0.4 : 0.0);
        std::vector<float> out(3 * n, -9.0f);
        sigmoid_tone_pixels(pixels[0].data(), out.data(), n, gain, p, keep);
        double worst = 0;
        std::size_t worst_at = 0;
        for (std::size_t k = 0; k < n; ++k) {
          float expected[3];
          sigmoid_pixel_exact(pixels[k].data(), gain, p, expected, keep);
          for (int c = 0; c < 3; ++c) {
            const double d = std::abs(double(out[3 * k + c]) - expected[c]);
            if (!(d <= worst)) worst = d, worst_at = k;
          }
        }
        EXPECT_LE(worst, 1e-5) << "gain " << gain << " keep " << keep << " contrast " << contrast
                               << " pixel " << pixels[worst_at][0] << "," << pixels[worst_at][1]
                               << "," << pixels[worst_at][2];
      }
    }
  }
}

// Past 64 the curve leaves its table for the formula, lane by lane: a gain no photo gets sends
// the brightest channel of some pixels there and not others, mixed within the same vectors.
TEST(SigmoidTone, ValuesPastTheCurveTableMatchTheExactFormulas) {
  std::vector<std::array<float, 3>> pixels;
  std::uint32_t seed = 777;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  for (int i = 0; i < 1003; ++i) pixels.push_back({next(), next() * next(), next()});
  const float gain = 100.0f;
  for (const double contrast : {1.65, 2.2}) {
    const SigmoidParams p = sigmoid_solve_params(contrast, contrast == 2.2 ? 0.4 : 0.0);
    std::vector<float> out(3 * pixels.size());
    sigmoid_tone_pixels(pixels[0].data(), out.data(), pixels.size(), gain, p);
    int past = 0;
    double worst = 0;
    for (std::size_t k = 0; k < pixels.size(); ++k) {
      past += bt709_to_linear(*std::max_element(pixels[k].begin(), pixels[k].end())) * gain > 64;
      float expected[3];
      sigmoid_pixel_exact(pixels[k].data(), gain, p, expected);
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(double(out[3 * k + c]) - expected[c]));
    }
    EXPECT_GT(past, 100);
    EXPECT_LT(past, 900);
    EXPECT_LE(worst, 1e-5) << "contrast " << contrast;
  }
}

TEST(SigmoidTone, BlackStaysNearTheBlackTargetAndNightIsNotBrightened) {
  Metrics m;
  DevelopOptions o;
  const Image out = sigmoid_tone(uniform(32, 32, 0, 0, 0), o, m, std::nullopt);
  EXPECT_EQ(m.number("sigmoid_corr_ev"), 1.6);
  EXPECT_NEAR(out.at(5, 5, 1), linear_to_srgb(0.000152f), 1e-5);
  Metrics night;
  sigmoid_tone(uniform(32, 32, 0.05f, 0.05f, 0.05f), o, night, -2.0);
  EXPECT_EQ(night.number("sigmoid_corr_ev"), 0.0);
  EXPECT_EQ(night.number("tone_bv"), -2.0);
}

TEST(SigmoidTone, NegativeRec2020ComponentsAreDesaturatedToZero) {
  float px[6] = {0.5f, -0.1f, 0.2f, 0.3f, 0.2f, 0.1f};
  sigmoid_desat_negatives(px, 2);
  EXPECT_NEAR(px[1], 0.0f, 1e-6);
  EXPECT_NEAR((px[0] + px[1] + px[2]) / 3, 0.2f, 1e-6);  // mean kept
  EXPECT_EQ(px[3], 0.3f);                                // no negative: untouched
  float dark[3] = {-0.2f, 0.05f, 0.0f};                  // mean not positive: black
  sigmoid_desat_negatives(dark, 1);
  for (float v : dark) EXPECT_NEAR(v, 0.0f, 1e-6);
}

TEST(SigmoidTone, HuePreservationKeepsTheChannelOrderAndEnergy) {
  const float in[3] = {0.8f, 0.3f, 0.1f};
  const auto p = sigmoid_solve_params(1.65);
  float pc[3];
  for (int c = 0; c < 3; ++c) pc[c] = sigmoid_curve(in[c], p);
  const float before[3] = {pc[0], pc[1], pc[2]};
  sigmoid_preserve_hue(in, pc, 1);
  EXPECT_EQ(pc[0], before[0]);  // the largest channel is kept (naive mid below curve mid)
  EXPECT_GT(pc[0], pc[1]);
  EXPECT_GT(pc[1], pc[2]);
  const float grey_in[3] = {0.4f, 0.4f, 0.4f};
  float grey_pc[3] = {0.3f, 0.3f, 0.3f};
  sigmoid_preserve_hue(grey_in, grey_pc, 1);
  EXPECT_EQ(grey_pc[0], 0.3f);
  EXPECT_EQ(grey_pc[2], 0.3f);
}

}  // namespace
}  // namespace trevane::develop
