#include "develop/colour.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace trevane::develop {
namespace {

// A 200 x 200 frame of neutral grey with a face-coloured square at (50..150, 50..150).
Image frame_with_skin(float r, float g, float b) {
  Image img(200, 200);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) {
      // The half-open bounds give 100 x 100 pixels, exactly what FACE covers: 0.25 * 200 = 50 up
      // to 50 + 0.5 * 200 = 150.
      const bool skin = x >= 50 && x < 150 && y >= 50 && y < 150;
      img.at(x, y, 0) = skin ? r : 0.4f;
      img.at(x, y, 1) = skin ? g : 0.4f;
      img.at(x, y, 2) = skin ? b : 0.4f;
    }
  return img;
}

const Box FACE{0.25, 0.25, 0.5, 0.5};

DevelopOptions wb_on() {
  DevelopOptions o;
  o.face_wb_enabled = true;
  return o;
}

TEST(FaceWhiteBalance, WorkedExample) {
  Metrics m;
  const Image out = face_white_balance(frame_with_skin(0.52f, 0.4f, 0.36f), {FACE}, wb_on(), m);
  // Red over green is 0.52 / 0.4 = 1.3, so the red gain is (1.42 / 1.3)^0.6 = 1.054. The blue gain
  // comes to about 0.932, and half the difference of the two rounds to 0.061.
  EXPECT_EQ(m.number("wb_shift"), 0.061);
  // A neutral pixel shows the normalised gains directly.
  EXPECT_NEAR(out.at(0, 0, 0) / 0.4f, 1.0475, 0.0005);
  // Green starts with gain 1, so this shows the normalisation alone: 1 / (0.2126 * 1.054 + 0.7152
  // + 0.0722 * 0.932) = 0.9934.
  EXPECT_NEAR(out.at(0, 0, 1) / 0.4f, 0.9934, 0.0005);
  EXPECT_NEAR(out.at(0, 0, 2) / 0.4f, 0.9256, 0.0005);
  EXPECT_NEAR(luma_of(out.at(0, 0, 0), out.at(0, 0, 1), out.at(0, 0, 2)), 0.4f, 1e-6);
}

TEST(FaceWhiteBalance, SkipsWithoutWritingAnything) {
  // The third row's box covers 0.0725 * 0.04 = 0.0029 of the frame. The last row's skin has a luma
  // of about 0.084, under the 0.15 a usable pixel needs.
  struct Case {
    const char* why;
    std::vector<Box> faces;
    bool enabled;
    float r, g, b;
  } cases[] = {
      {"no face", {}, true, 0.52f, 0.4f, 0.36f},
      {"disabled", {FACE}, false, 0.52f, 0.4f, 0.36f},
      {"area 0.0029", {{0.25, 0.25, 0.0725, 0.04}}, true, 0.52f, 0.4f, 0.36f},
      {"blue-lit skin", {FACE}, true, 0.52f, 0.4f, 0.52f},
      {"too dark", {FACE}, true, 0.1f, 0.08f, 0.07f},
  };
  for (const auto& c : cases) {
    DevelopOptions o = wb_on();
    o.face_wb_enabled = c.enabled;
    Metrics m;
    const Image in = frame_with_skin(c.r, c.g, c.b);
    const Image out = face_white_balance(in.clone(), c.faces, o, m);
    EXPECT_TRUE(m.empty()) << c.why;
    EXPECT_EQ(out.at(0, 0, 0), in.at(0, 0, 0)) << c.why;
  }
}

TEST(FaceWhiteBalance, LargestFaceWinsFirstOnTieAndGainsAreBounded) {
  // Two faces of equal area: only the first one's skin (extreme ratios) is measured.
  Image img = frame_with_skin(0.76f, 0.4f, 0.16f);
  Metrics m;
  // The second box holds only a quarter of the skin square and is grey elsewhere, so measuring it
  // as well would dilute the extreme ratios.
  face_white_balance(img.clone(), {FACE, {0.0, 0.0, 0.5, 0.5}}, wb_on(), m);
  // ratio_R 1.9 -> (1.42/1.9)^0.6 = 0.84 clipped to 0.85; ratio_B 0.4 -> 1.52 clipped to 1.18.
  EXPECT_EQ(m.number("wb_shift"), round(((0.85 - 1.18) / 2) * 1000) / 1000);
}

TEST(FaceWhiteBalance, NeedsThreeHundredUsablePixels) {
  // A dark frame (luma below 0.15, never usable) with a 20 x 15 block of skin inside the face.
  Image img(200, 200, 0.05f);
  for (int y = 80; y < 95; ++y)
    for (int x = 80; x < 100; ++x) {
      img.at(x, y, 0) = 0.52f;
      img.at(x, y, 1) = 0.4f;
      img.at(x, y, 2) = 0.36f;
    }
  Metrics ok;
  face_white_balance(img.clone(), {FACE}, wb_on(), ok);
  EXPECT_TRUE(ok.contains("wb_shift"));
  img.at(80, 80, 0) = img.at(80, 80, 1) = img.at(80, 80, 2) = 0.95f;  // too bright: 299 remain
  Metrics m;
  face_white_balance(img.clone(), {FACE}, wb_on(), m);
  EXPECT_FALSE(m.contains("wb_shift"));
}

TEST(Warmth, BoundsAndDeadZone) {
  const Image grey(4, 4, 0.5f);
  // Exact equality shows that an amount inside the dead zone skips the arithmetic altogether.
  EXPECT_EQ(apply_warmth(grey.clone(), 0.005).at(0, 0, 0), 0.5f);
  const Image hot = apply_warmth(grey.clone(), 3.0), one = apply_warmth(grey.clone(), 1.0);
  EXPECT_EQ(hot.at(1, 1, 0), one.at(1, 1, 0));
  const Image cool = apply_warmth(grey.clone(), -1.0);
  // At -1 red is scaled by 0.88 and blue by 1.12. Dividing by n = 0.983, the luma of those gains,
  // keeps grey at its brightness, so red ends at 0.44 / 0.983 = 0.4475.
  const double n = 0.2126 * 0.88 + 0.7152 + 0.0722 * 1.12;
  EXPECT_NEAR(cool.at(0, 0, 0), 0.5 * 0.88 / n, 1e-6);
  EXPECT_NEAR(cool.at(0, 0, 2), 0.5 * 1.12 / n, 1e-6);
  EXPECT_NEAR(luma_of(cool.at(0, 0, 0), cool.at(0, 0, 1), cool.at(0, 0, 2)), 0.5f, 1e-6);
}

TEST(Saturation, FactorAroundLumaWithDeadZone) {
  // Seven pixels: a vector of four and a scalar tail of three give the same values.
  Image img(7, 1);
  for (int x = 0; x < 7; ++x)
    img.at(x, 0, 0) = 0.8f, img.at(x, 0, 1) = 0.4f, img.at(x, 0, 2) = 0.2f;
  const float l = luma_of(0.8f, 0.4f, 0.2f);
  EXPECT_EQ(apply_saturation(img.clone(), 1.004).at(0, 0, 0), 0.8f);
  const Image more = apply_saturation(img.clone(), 1.005);
  // The comparison is exact, so the vector and scalar paths must both round like this
  // single-precision expression; a different order of operations could fail here.
  for (int x = 0; x < 7; ++x) EXPECT_EQ(more.at(x, 0, 0), l + (0.8f - l) * 1.005f) << x;
  const Image grey = apply_saturation(img.clone(), 0.0);
  EXPECT_NEAR(grey.at(0, 0, 2), l, 1e-7);
  const Image push = apply_saturation(img.clone(), 3.0);
  // With l = 0.4706, red passes 1 at any factor above about 1.61, since (1 - 0.4706) / 0.3294 =
  // 1.607.
  EXPECT_GT(push.at(0, 0, 0), 1.0f);  // not clipped here
}

TEST(Saturation, WithinRangeIsClipSaturateClipInOnePass) {
  // Values below 0, inside and above 1, over a vector of four and a tail of three, for factors in
  // the dead zone, around it and far from it.
  Image img(7, 1);
  const float values[7][3] = {{0.8f, 0.4f, 0.2f},  {-0.1f, 0.5f, 1.3f}, {1.0f, 1.0f, 1.0f},
                              {0.0f, 0.0f, 0.0f},  {2.0f, -3.0f, 0.5f}, {0.3f, 0.9f, 0.6f},
                              {0.99f, 0.01f, 0.5f}};
  for (int x = 0; x < 7; ++x)
    for (int c = 0; c < 3; ++c) img.at(x, 0, c) = values[x][c];
  const auto clip = [](Image i) {
    for (std::size_t k = 0; k < i.size(); ++k) i.data()[k] = std::clamp(i.data()[k], 0.0f, 1.0f);
    return i;
  };
  for (const double factor : {1.004, 1.005, 1.08, 0.0, 3.0}) {
    const Image want = clip(apply_saturation(clip(img.clone()), factor));
    const Image got = apply_saturation_within_range(img.clone(), factor);
    for (std::size_t k = 0; k < want.size(); ++k)
      ASSERT_EQ(got.data()[k], want.data()[k]) << "factor " << factor << " value " << k;
  }
}

TEST(Saturation, IntoGamutKeepsHueAndLumaWhereAClipWouldFlatten) {
  // A bright orange the factor pushes past white, a colour it leaves inside, and white itself,
  // over a vector of eight and a tail.
  std::vector<float> px, plain;
  for (int i = 0; i < 11; ++i) {
    const float c[3][3] = {{0.99f, 0.6f, 0.2f}, {0.5f, 0.4f, 0.3f}, {1.0f, 1.0f, 1.0f}};
    px.insert(px.end(), c[i % 3], c[i % 3] + 3);
  }
  plain = px;
  saturate_into_gamut(px.data(), 11, 1.3);
  saturate_within_range(plain.data(), 11, 1.3);
  for (int i = 0; i < 11; ++i) {
    const float* p = &px[3 * i];
    const float* q = &plain[3 * i];
    if (i % 3 == 1) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(p[c], q[c]) << i;  // inside: the plain saturation
      continue;
    }
    if (i % 3 == 2) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(p[c], 1.0f) << i;  // white stays white
      continue;
    }
    EXPECT_EQ(q[0], 1.0f);  // the plain clip flattens the red channel
    EXPECT_LE(p[0], 254.0f / 255.0f + 1e-6f);
    EXPECT_GT(p[0], p[1]);
    EXPECT_GT(p[1], p[2]);
    EXPECT_NEAR(luma_of(p[0], p[1], p[2]), luma_of(0.99f, 0.6f, 0.2f), 1e-5);
  }
}

TEST(Vibrance, FavoursDullColoursAndIgnoresNegativeAmounts) {
  Image img(2, 1);
  img.at(0, 0, 0) = 0.5f, img.at(0, 0, 1) = 0.45f, img.at(0, 0, 2) = 0.4f;  // dull
  img.at(1, 0, 0) = 1.0f, img.at(1, 0, 1) = 0.5f, img.at(1, 0, 2) = 0.0f;   // fully saturated
  EXPECT_EQ(vibrance(img.clone(), -0.5).at(0, 0, 0), 0.5f);
  const Image out = vibrance(img.clone(), 0.5);
  EXPECT_GT(out.at(0, 0, 0), 0.5f);
  EXPECT_EQ(out.at(1, 0, 0), 1.0f);
  Image grey(1, 1, 0.3f);
  EXPECT_EQ(vibrance(grey.clone(), 1.0).at(0, 0, 1), 0.3f);
}

}  // namespace
}  // namespace trevane::develop
