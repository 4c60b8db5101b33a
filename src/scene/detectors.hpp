// Our own detectors behind the scene record: people (CenterNet, COCO), body joints (MoveNet
// Lightning), faces (BlazeFace back-camera model) and the person silhouette (selfie segmentation),
// all from the bundled TensorFlow.js models, run on the 800 px copy of the photo. The per-person
// models run on crops around the largest people, where they work far better than on the frame.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <utility>

#include "develop/image.hpp"
#include "scene/scene.hpp"

namespace trevane::scene {

// Per-person models run on at most this many people, largest first: a race photo's main runners
// are its largest people, and each one costs about as much as the whole-frame detector.
inline constexpr int MAX_PEOPLE_ANALYSED = 6;
// How far beyond a person's box (a fraction of its width and height) the mask may reach: the crop
// looks that far out for an arm or a foot.
inline constexpr double MASK_BOX_GROWTH = 0.08;

struct DetectorModels;

// The models folder the program's configuration names (TREVANE_MODELS), set by `main` before the
// first detection; absent or never set: the installed folder, else the source tree's. A call
// after the models were loaded changes nothing.
void use_models_dir(std::optional<std::filesystem::path> dir);

// The models, loaded once per process; null when any model file is missing or unusable.
const DetectorModels* detector_models();

// Whether the networks keep their working memory (some 95 MB: layer buffers and packed operators)
// from one detection to the next, chosen once by each program's `main`. Kept by default: the
// agent's workers and the preview detect photo after photo and would rebuild it every time.
// `trevane-develop` detects once or twice and then develops: let go after each detection, that
// memory serves the photo's own buffers instead of the program's peak growing by it.
void keep_detector_scratch(bool keep);

// MoveNet's refinement of a joint: the cell of the g x g grid where heat / (distance to (ry, rx)
// + 1.8) is largest, the first in row order among equals; (0, 0) when no value is above -1 (none
// is a number). Cell (y, x) of the joint's heatmap is heat[(y * g + x) * stride].
std::pair<int, int> nearest_peak(const float* heat, std::size_t stride, int g, double ry,
                                 double rx);

// People, and the faces, joints and mask `needs` asks for, of the 8-bit analysis copy (horizon
// left absent).
Scene run_detectors(const DetectorModels& models, const develop::Image8& small,
                    const DetectNeeds& needs = {});

}  // namespace trevane::scene
