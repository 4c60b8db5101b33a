// The sigmoid tone engine: scene-linear exposure with a soft dead band and a night bound, then a
// log-logistic film curve in Rec. 2020 with hue restored, encoded to sRGB.
#pragma once

#include <optional>
#include <vector>

#include "develop/image.hpp"
#include "develop/metrics.hpp"
#include "develop/options.hpp"

namespace trevane::develop {

inline constexpr double SIGMOID_MIDDLE_GREY = 0.1845;
inline constexpr double SIGMOID_TARGET_MED = 0.0967;
inline constexpr double SIGMOID_LEAN_EV = 0.45;

struct SigmoidParams {
  double white, paper_exp, film_fog, film_power, paper_power;
};

SigmoidParams sigmoid_solve_params(double contrast = 1.5, double skew = 0.0,
                                   double white_pct = 100.0, double black_pct = 0.0152);
// Cached per contrast rounded to 3 decimals; safe to call from any thread.
SigmoidParams sig_params(double contrast);

float sigmoid_curve(float v, const SigmoidParams& p);
float bt709_to_linear(float x);
float linear_to_srgb(float x);
double smoothstep(double x);

// Pixels as rows of three values: negatives pulled towards the pixel's mean (in place).
void sigmoid_desat_negatives(float* px, std::size_t count);
// Restores each pixel's hue from `in` into `pc` (in place), conserving the curve's energy.
void sigmoid_preserve_hue(const float* in, float* pc, std::size_t count);

// The engine's pixel work on `n` interleaved RGB pixels: decode, `gain`, film curve with hue
// restored, encode. This is the vector loop the photos go through; `sigmoid_pixel_exact` is the
// same chain written plainly from the exact formulas above, one pixel at a time, for checking it.
// `dst` may be `src`. With `keep` non-zero each decoded, gained value L becomes L / (1 + keep L):
// with keep = gain - 1 for a gain below 1, a display-referred photo is darkened in its mid-tones
// while its white stays white, so an over-exposed JPEG comes back without greying its highlights.
void sigmoid_tone_pixels(const float* src, float* dst, std::size_t n, float gain,
                         const SigmoidParams& params, float keep = 0.0f);
void sigmoid_pixel_exact(const float* rgb, float gain, const SigmoidParams& params, float* out,
                         float keep = 0.0f);

// The fixed gain before the per-photo correction. A RAW decode is dark and needs the whole chain
// gain. A JPEG, PNG or WebP was already exposed and rendered by its camera: the same gain would
// leave it one to two stops too bright, beyond what the correction may take back, so it gets
// none, and the dead band then keeps a well-exposed picture as its camera made it.
inline constexpr double SIGMOID_CHAIN_EV = 2.2;
inline double sigmoid_chain_ev(Source source) {
  return source == Source::raw ? SIGMOID_CHAIN_EV : 0.0;
}

// A RAW decode reaches the film curve with the sensor's whole, untouched range, where a camera
// JPEG arrives already rendered by its camera. At the contrast and saturation set for JPEGs, a
// RAW's shadows two to three stops under grey lose another one and a half (a chart's black patch
// comes out at L* 12-14 for 20.5) and the per-channel curve's own chroma gain (about 4 % at
// contrast 1.5, more at 1.65) comes on top of the saturation: ColorChecker chroma 1.11 of the
// reference. A RAW therefore takes the options scaled so that their defaults render it
// neutrally (contrast 1.5, saturation 1): the sliders still move it as they move a JPEG.
inline constexpr double SIGMOID_RAW_CONTRAST_SCALE = 1.5 / 1.65;
inline constexpr double SIGMOID_RAW_SATURATION_BASE = 1.08;
inline double sigmoid_contrast_for(double contrast, Source source) {
  return source == Source::raw ? contrast * SIGMOID_RAW_CONTRAST_SCALE : contrast;
}
inline double sigmoid_saturation_for(double saturation, Source source) {
  return source == Source::raw ? saturation / SIGMOID_RAW_SATURATION_BASE : saturation;
}

// The exposure correction in EV chosen for a median luminance (after the chain gain), the target
// option and the brightness value: dead band, then bounds. `key_ev` moves the target by the
// scene's key (scene_key.hpp); `lowest_ev` is the darkening bound, -0.7 EV for a RAW decode,
// whose clipped highlights a larger cut would turn grey, and SIGMOID_KEPT_LOWEST_EV for a
// display-referred photo, whose white the highlight-keeping correction holds.
//
// A display-referred photo also takes a narrower dead band, SIGMOID_KEPT_DEADBAND_EV: with the
// RAW decode's band, a JPEG that sits a few tenths off the target keeps them, while the same
// photo a stop and a half off is brought all the way, and the two develop visibly apart.
inline constexpr double SIGMOID_DEADBAND_EV = 0.35;
inline constexpr double SIGMOID_LOWEST_EV = -0.7;
inline constexpr double SIGMOID_KEPT_LOWEST_EV = -2.0;
inline constexpr double SIGMOID_KEPT_DEADBAND_EV = 0.3;
double sigmoid_correction_ev(double median, double target_median, std::optional<double> bv,
                             double key_ev = 0.0, double lowest_ev = SIGMOID_LOWEST_EV,
                             double deadband_ev = SIGMOID_DEADBAND_EV);

// The gain and keep (see sigmoid_tone_pixels) that take a linear median `median` below 1 to
// `median` x 2^c, c < 0, with white taken to `white` (from 2^c, the plain gain, to 1, white held
// at white).
struct KeptGain {
  float gain, keep;
};
KeptGain sigmoid_kept_gain(double median, double c, double white = 1.0);

// How much of the white a darkened display-referred photo keeps (1 all of it, 0 none), from the
// share of its pixels with a channel clipped. Holding white is right while the clipped pixels
// are the photo's highlights; once a third or more of the frame is clipped, the median itself
// sits in the clipped part, and holding white there would stretch the little that is left under
// it into a harsh, colour-torn shoulder while the frame stays white. From 30 % to 55 % clipped
// the white comes down with the rest, so the over-exposed shot develops as the well-exposed one.
double sigmoid_held_white(double clipped_share);

// The tone of one photo, its gain chosen from the photo as a whole (the metrics say which); it
// then tones any of its pixels, in place.
struct SigmoidTone {
  float gain;
  SigmoidParams params;
  float keep = 0.0f;

  void operator()(float* px, std::size_t n) const {
    sigmoid_tone_pixels(px, px, n, gain, params, keep);
  }
};
// `key_ev` is the scene's key shift (estimate_scene_key).
SigmoidTone plan_sigmoid_tone(const Image& img, const DevelopOptions& options, Metrics& metrics,
                              std::optional<double> scene_bv, Source source = Source::raw,
                              double key_ev = 0.0);

// Tones `img` in place: a fresh photo-size buffer would cost more in the kernel's page clearing
// than the tone itself.
Image sigmoid_tone(Image img, const DevelopOptions& options, Metrics& metrics,
                   std::optional<double> scene_bv, Source source = Source::raw,
                   double key_ev = 0.0);

}  // namespace trevane::develop
