// The key of a scene: whether a photo is meant to be bright (snow, sand, white walls, a bright
// overcast sky), dark (a night race, an indoor hall under its lights) or neither. Average
// metering alone pulls every photo's median to one grey; the tone engines move their target by
// the shift estimated here, so snow stays white and night stays night.
//
// Everything is measured on the shape of the histogram in linear light (where the median sits
// between the shadows and the highlights, how much of the frame is bright and near-neutral),
// never on its absolute level: the same scene exposed a stop and a half under or over gets the
// same key, and the engines' exposure correction can then bring it back to the same result. Only
// clipping, which hides how bright the highlights really were, weakens a bright verdict.
#pragma once

#include <string_view>
#include <vector>

#include "develop/box.hpp"
#include "develop/image.hpp"

namespace trevane::develop {

enum class SceneKey { low, normal, high };

std::string_view key_name(SceneKey key);

struct KeyEstimate {
  SceneKey key = SceneKey::normal;
  // How far the engines' target median moves, in EV of linear light: positive for a high-key
  // scene, negative for a low-key one, 0 for a normal one.
  double shift_ev = 0.0;
  // Measures, all in linear light on a grid of about 256 x 256 samples:
  double position = 0.5;        // log position of the median between the 2nd and 99th percentiles
  double range_ev = 0.0;        // log2 of 99th over 2nd percentile
  double top_gap_ev = 0.0;      // log2 of 99th percentile over the median
  double peak_gap_ev = 0.0;     // log2 of 99.5th percentile over the median: a small lamp or a
                                // glint counts here, so a dim room under a bright lamp is not
                                // taken for a bright scene
  double bright_share = 0.0;    // near-neutral samples within 1.5 EV of the 99th percentile
  double clipped_share = 0.0;   // samples with a channel at the top of the encoding
  double subject_gap_ev = 0.0;  // log2 of the frame's median over the people's (0 without them)
};

// `img` in the engine's input encoding (BT.709-like, nominally [0, 1]); `people` the scene
// record's boxes in the same frame, or empty.
KeyEstimate estimate_scene_key(const Image& img, const std::vector<Box>& people = {});

// An encoded level (BT.709-like, as the engines decode their input) moved as an exposure of
// `key_ev` moves it: decoded, scaled by 2^key_ev, encoded again; never raised above `ceiling`
// (a level already above it is left where it is).
double keyed_level(double level, double key_ev, double ceiling);

// How much a display-referred photo of a bright key keeps the median its camera gave it when an
// engine would bring it lower, 0 to 1: a camera's JPEG of a bright scene is already exposed for
// it, and the key shift measures only how bright the scene looks, not how far the camera's meter
// was already right. It grows continuously with the key, from nothing at a normal key to all of
// it from +0.45 EV, and goes as the frame shows over-exposure: from 2 % of it clipped, gone at
// 12 %, so an over-exposed copy is still brought down.
double camera_median_hold(double key_ev, double clipped_share);

}  // namespace trevane::develop
