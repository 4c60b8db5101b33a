// Sharpness of the subject: how wide the runners' edges are, measured on their region (their
// silhouette only, outline eroded away, when a mask exists) at the photo's own resolution, and
// turned into a score where sharp runners stand above 5 and blurred ones below 1.5 (the default
// blur_threshold is 1.2). The calibration is written beside the measure, in quality.cpp.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "develop/image.hpp"
#include "scene/scene.hpp"

namespace trevane::scene {

// A region longer than this (pixels) is box-reduced by a whole factor before it is measured: the
// blur that matters is the one seen at the size a photo is sold, and it bounds the cost.
inline constexpr int MEASURE_SIDE = 1600;
// Lower bound of the "sharp" band: a runner scoring above it is in focus, and how far above says
// nothing more (very fine edges, aliasing, a small region's few pixels).
inline constexpr double SHARP_SCORE = 5.0;
// Long side (pixels) of the photo at which per_person_sharpness compares runners, so the same
// photo gives the same preference at any resolution.
inline constexpr int PERSON_SIDE = 1024;
// Score of a region too small to judge; passes every blur threshold.
inline constexpr double TOO_SMALL_SCORE = 999.0;

// (x0, y0, x1, y1) in normalised coordinates: the main subjects (boxes at least half as tall as
// the tallest), clamped to the frame; the whole frame when there are none or they are too thin.
std::array<double, 4> region_bounds(const std::vector<Box>& boxes);

double sharpness_score(const develop::Image& img, const std::vector<Box>& boxes,
                       const develop::Plane* mask = nullptr);
// The same on the decoded 8-bit pixels, to the bit what their float form (develop::to_float)
// scores: a large photo is measured without its float copy.
double sharpness_score(const develop::Image8& img, const std::vector<Box>& boxes,
                       const develop::Plane* mask = nullptr);
// One score per box, in order, measured with the photo scaled to PERSON_SIDE (when larger): for
// comparing runners with each other, not for holding a photo back.
std::vector<double> per_person_sharpness(const develop::Image& img, const std::vector<Box>& boxes,
                                         const develop::Plane* mask = nullptr);
std::vector<double> per_person_sharpness(const develop::Image8& img,
                                         const std::vector<Box>& boxes,
                                         const develop::Plane* mask = nullptr);

namespace detail {
// sharpness_score and per_person_sharpness with the luma and its smoothed copy held whole rather than a few rows at a
// time: the reference the rows must match to the bit.
double sharpness_score_whole_planes(const develop::Image& img, const std::vector<Box>& boxes,
                                    const develop::Plane* mask = nullptr);
std::vector<double> per_person_sharpness_whole_planes(const develop::Image& img,
                                                      const std::vector<Box>& boxes,
                                                      const develop::Plane* mask = nullptr);
}  // namespace detail

}  // namespace trevane::scene
