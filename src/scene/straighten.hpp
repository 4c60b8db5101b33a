// Levelling a tilted horizon: one bilinear pass that turns the picture about its centre and keeps
// the largest-area upright rectangle inside the turned frame, so no empty corner survives.
#pragma once

#include <utility>

#include "develop/image.hpp"
#include "scene/scene.hpp"

namespace trevane::scene {

// A person at least this share of the frame's height makes the photo about the people: the
// lines behind them (a road, a fence, a shoreline between bodies) are too weak a reason to turn a
// picture whose buyer looks at the runner. Missing a one-degree tilt there ruins nothing.
inline constexpr double LEVEL_MAX_PERSON_HEIGHT = 0.4;

// Whether the scene forbids levelling whatever its horizon says.
bool people_dominate(const Scene& scene);

// Size (width, height) of the largest-area axis-aligned rectangle inside a width x height frame
// turned by angle_deg, each truncated and at least 2.
std::pair<int, int> level_size(int width, int height, double angle_deg);

// A positive angle turns the picture counter-clockwise as displayed. Values are not clipped.
develop::Image rotate_level(const develop::Image& img, double angle_deg);
develop::Plane rotate_level(const develop::Plane& plane, double angle_deg);

}  // namespace trevane::scene
