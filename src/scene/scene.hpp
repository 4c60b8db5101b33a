// The scene record: where the people, their faces and silhouettes are, how their bodies face and
// how far the horizon leans. Computed once per image (again after straightening) and read by the
// crop, straightening, sharpness and metering decisions, each of which has a fallback for a
// missing piece.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "develop/box.hpp"
#include "develop/image.hpp"

namespace trevane::scene {

using develop::Image;
using develop::Plane;

using develop::Box;

struct Joint {
  double x = 0, y = 0, confidence = 0;  // x, y with the Box convention; confidence >= 0.3
};
// Joint name to position, in the detector's order (the crop's direction rule takes the first
// matching name).
using Pose = std::vector<std::pair<std::string, Joint>>;

// What a caller will read of the record besides the people, whom every other detector needs (it
// looks where they are): a piece left out is left empty (absent), and the rest is what the full
// detection gives, to the bit, since each per-person network works on its own. Each network
// costs about as much as the people detector, so a photo whose options read none of them pays
// for one network instead of four.
struct DetectNeeds {
  bool poses = true;    // body joints
  bool faces = true;    // face rectangles
  bool mask = true;     // the silhouette
  bool horizon = true;  // the horizon's tilt
};

struct Scene {
  std::vector<Box> people;
  std::vector<Box> faces;
  std::optional<Plane> mask;          // spans the whole frame, values in [0, 1]
  std::vector<Pose> poses;            // not aligned with people
  std::optional<double> horizon_deg;  // counter-clockwise turn that levels the horizon
  std::optional<std::vector<double>> person_sharpness;  // aligned with people, set by callers

  bool empty() const {
    return people.empty() && faces.empty() && !mask && poses.empty() && !horizon_deg;
  }
};

// The record as JSON for people reading it (the mask by its size only).
nlohmann::ordered_json to_json(const Scene& scene);

// True when the detectors can run on this machine; decided once per process.
bool vision_available();

// A new record for the image, with the pieces `needs` asks for; the empty record when no
// detector is available.
Scene detect_scene(const Image& img, const DetectNeeds& needs = {});
// The same for the 8-bit form of an image (what develop::quantise gives), which the detectors
// read anyway: a caller that still has the decoded pixels spares the conversion.
Scene detect_scene(const develop::Image8& img, const DetectNeeds& needs = {});

}  // namespace trevane::scene
