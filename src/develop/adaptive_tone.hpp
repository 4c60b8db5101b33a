// The adaptive tone curve: one global curve per photo in the house style. Ten luma percentiles of
// a canonical thumbnail (the anchors) are pulled part of the way towards fixed targets, with
// strengths that the photo's own statistics lower where a full correction would be wrong (night,
// fog, white bibs, sunsets, faces already well exposed), a safety net for runners left too dark,
// two composed passes so the result lands on the targets, and a soft shoulder. The curve is
// applied to luma with the colours rescaled.
//
// Every statistic comes from a thumbnail of at most 512 px on its longer side, so a 1400 px
// preview and a 3000 px export of the same photo take the same decisions. The measurements are
// implemented in tone_thumbnail.cpp, the decisions, curve and application in adaptive_tone.cpp.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "develop/box.hpp"
#include "develop/image.hpp"
#include "develop/metrics.hpp"

namespace trevane::develop {

inline constexpr int TONE_ANCHORS = 10;
using ToneAnchors = std::array<double, TONE_ANCHORS>;

// The house style: percentile, target, strength and how much the flat-sky weighting moves each
// anchor (only the 10th to 90th percentiles, fully from the 25th to the 75th).
inline constexpr ToneAnchors TONE_PCTS{0.5, 5, 10, 25, 50, 75, 90, 95, 98, 99.5};
inline constexpr ToneAnchors TONE_TARGETS{0.02, 0.185, 0.22,  0.27,  0.355,
                                          0.5,  0.649, 0.767, 0.931, 0.962};
inline constexpr ToneAnchors TONE_STRENGTH{0.9, 0.9, 0.75, 0.8, 0.85, 0.8, 0.98, 0.98, 0.98, 0.83};
inline constexpr ToneAnchors TONE_SKY_ALPHA{0, 0, 0.3, 1, 1, 1, 0.3, 0, 0, 0};
inline constexpr int I_P5 = 1, I_P10 = 2, I_MED = 4, I_P75 = 5, I_P90 = 6, I_P95 = 7;

inline constexpr int TONE_THUMB_SIDE = 512;
inline constexpr int TONE_TABLE_SIZE = 4096;  // grid point i is i / 4095

// Monotone cubic Hermite interpolation (Fritsch-Butland tangents limited to three times the
// smaller adjacent secant) through knots with strictly increasing xs and non-decreasing ys,
// evaluated at each x (clamped to the knots' range). Neither overshoots nor reverses.
std::vector<double> monotone_curve(std::span<const double> xs, std::span<const double> ys,
                                   std::span<const double> x);

// The curve through anchors q (non-decreasing) and their targets on the 4096-point grid: knots
// closer than a minimum gap dropped, every segment's slope held between 0.3 and 3.5, the last
// anchor extended to input 1 with slope 1.2. Non-decreasing, within [0, 1]; the identity if the
// interpolation ever produced a non-finite value.
std::vector<double> tone_table(std::span<const double> q, std::span<const double> tgt);

// Percentiles of values with positive weights: each sorted value sits at (cumulative weight up to
// it minus half its own) / total weight, and a percentile is the linear lookup between them.
std::vector<double> weighted_percentiles(std::span<const double> v, std::span<const float> w,
                                         std::span<const double> pcts);

// The canonical thumbnail and what is measured on it.
struct ToneThumbnail {
  int width = 0, height = 0;
  std::vector<float> lum;     // box-filtered luma, clipped to [0, 1]
  std::vector<float> weight;  // 0.25 for flat bright sky in the top third, otherwise 1
  std::vector<float> mask;    // the person mask at thumbnail size; empty when absent or too small
  Image colour;               // 8-bit box thumbnail for the sunset test; empty when the photo is
                              // already small enough to be its own thumbnail
};

// The thumbnail of a photo, in one pass over it.
ToneThumbnail tone_thumbnail(const Image& img, const Plane* subject_mask);

// The ten anchors of a thumbnail: plain and sky-weighted percentiles blended by TONE_SKY_ALPHA,
// then made non-decreasing. `plain` receives the plain percentiles when given.
ToneAnchors tone_anchors(std::span<const double> values, std::span<const float> weights,
                         ToneAnchors* plain = nullptr);

// A strongly warm, saturated top of the colour distribution: a sunset, whose warmth a full
// correction would neutralise.
bool is_sunset(const Image& colour);

// Night factor: 0.25 for a dark histogram up to 1, restored towards 1 by a bright scene
// brightness value (an under-exposed daylight photo).
double tone_night_factor(const ToneAnchors& q, std::optional<double> scene_bv);

// Shoulder strength from the share of thumbnail pixels above 0.9 after the first pass, and the
// shoulder itself for one table entry.
// The shoulder starts at TONE_SHOULDER; a high-key scene moves it up (tone_targets), so its
// bright mid-tones are not compressed as a normal scene's highlights are.
inline constexpr double TONE_SHOULDER = 0.84;
double tone_shoulder_strength(double bright_share);
double tone_shoulder(double entry, double k_sh, double start = TONE_SHOULDER);

// Everything the targets are decided from.
struct ToneMeasures {
  ToneAnchors q{};     // anchors
  double range = 1.0;  // plain 99.5th minus 0.5th percentile
  bool sunset = false;
  std::optional<double> face_median;  // the largest face's patch, when big enough to count
  bool has_subject = false;           // people boxes or a usable person mask were given
  std::optional<double> subject_level;
  std::optional<double> scene_bv;
  double key_ev = 0.0;       // the scene's key shift (scene_key.hpp), in EV of linear light
  double camera_hold = 0.0;  // camera_median_hold of a display-referred photo, 0 to 1
};

struct ToneTargets {
  double k = 1.0;            // night factor
  ToneAnchors strength{};    // TONE_STRENGTH after the guards
  ToneAnchors aim{};         // TONE_TARGETS after the white-bib guard
  ToneAnchors tgt{};         // first-pass targets after every guard and cap
  std::vector<double> q1;    // knots of the first-pass curve: the anchors, plus the subject
  std::vector<double> tgt1;  // when the safety net acted
  double shoulder = TONE_SHOULDER;
};

// Strengths, guards, caps, face rule and subject safety net. Writes `tone_sunset`,
// `tone_face_med` / `tone_face_out` and `tone_subject` / `tone_subject_out` when they apply.
ToneTargets tone_targets(const ToneMeasures& in, Metrics& metrics);

// The whole correction; the image comes back clipped to [0, 1]. Boxes and mask are those of the
// photo's frame, used whenever given. `key_ev` moves the mid-tone targets with the scene's key;
// `camera_hold` (camera_median_hold) keeps a bright camera JPEG's levels where they are.
// Also writes `tone_shoulder`, `tone_k`, `tone_bv`, `tone_mid_ev`.
Image adaptive_tone(Image img, Metrics& metrics, const std::vector<Box>& subject_boxes,
                    const std::vector<Box>& face_boxes, std::optional<double> scene_bv,
                    const Plane* subject_mask, double key_ev = 0.0, double camera_hold = 0.0);

// The house-style targets moved by a key shift: the anchors up to the 95th percentile (from the
// 25th for a high key, from the 5th for a low one) moved as an exposure of `key_ev` moves encoded
// levels (keyed_level), kept under the white anchors and in order; the black and white anchors
// stay. A high key's 5th and 10th percentile targets are never below the anchors `q` themselves,
// and its mid-tones and highlights move towards where they already are by the larger of a hold
// growing with the key and `camera_hold`.
ToneAnchors keyed_tone_targets(double key_ev, const ToneAnchors& q, double camera_hold = 0.0);

}  // namespace trevane::develop
