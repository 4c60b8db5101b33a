// Sharpness of the subject: variance of the Laplacian of 8-bit luma over the runners' region
// (their silhouette only, outline eroded away, when a mask exists), always measured after fitting
// the region into ANALYSIS_SIDE so scores compare across photos and resolutions.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "develop/image.hpp"
#include "scene/scene.hpp"

namespace trevane::scene {

inline constexpr int ANALYSIS_SIDE = 384;
// Score of a region too small to judge; passes every blur threshold.
inline constexpr double TOO_SMALL_SCORE = 999.0;

// (x0, y0, x1, y1) in normalised coordinates: the main subjects (boxes at least half as tall as
// the tallest), clamped to the frame; the whole frame when there are none or they are too thin.
std::array<double, 4> region_bounds(const std::vector<Box>& boxes);

double sharpness_score(const develop::Image& img, const std::vector<Box>& boxes,
                       const develop::Plane* mask = nullptr);
std::vector<double> per_person_sharpness(const develop::Image& img, const std::vector<Box>& boxes,
                                         const develop::Plane* mask = nullptr);

}  // namespace trevane::scene
