// Horizon tilt from the picture alone: a long, straight, near-level boundary between two clearly
// different regions (sky over sea or land). The estimator would rather say nothing than a wrong
// angle, because a wrong answer turns a good photo; a race photo full of slanted roads, kerbs and
// bodies has no horizon to level, and a line that upright poles or walls contradict is none either.
#pragma once

#include <optional>

#include "develop/image.hpp"

namespace trevane::scene {

// Largest tilt, in degrees either way, the estimator reports; steeper lines are not horizons
// a photographer meant to hold level.
inline constexpr double HORIZON_MAX_DEG = 10.0;

// The counter-clockwise turn (as displayed) in degrees that levels the horizon of `small`, the
// 8-bit detection copy (at most 800 px, triangle-reduced); negative means a clockwise turn, so a
// horizon rising to the right gives a negative value. Absent when no horizon is found with
// confidence, never 0 for "unsure".
std::optional<double> estimate_horizon_deg(const develop::Image8& small);

// Same, from a full float image: makes the 800 px triangle-reduced 8-bit copy itself.
std::optional<double> estimate_horizon_deg(const develop::Image& img);

}  // namespace trevane::scene
