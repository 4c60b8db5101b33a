// Subject-aware crop: from the scene record alone, decide whether a tighter frame around the
// runners improves the photo and where it goes. The frame keeps the photo's aspect ratio, never
// keeps less than `min_keep` of each side, never cuts into the subjects' silhouette, puts the main
// face's eyes near the upper third and leaves room in front of a runner seen from the side. In
// doubt it returns nothing and the photo stays whole.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "develop/image.hpp"
#include "scene/scene.hpp"

namespace trevane::scene {

// (left, top, w, h) with w = h = the kept fraction of each side.
using CropRect = std::array<double, 4>;
// (x0, y0, x1, y1) in normalised coordinates.
using Bounds = std::array<double, 4>;

struct CropParams {
  double margin = 0.16;
  double min_keep = 0.62;
  double lead_room = 0.1;
  bool use_mask = true;
  bool use_face = true;
  bool prefer_sharp = true;
  double sharp_ratio = 0.4;
};

// `info`, when given, receives sharp_kept / sharp_total when the sharpness rule dropped someone.
std::optional<CropRect> compute_crop(const Scene& scene, const CropParams& params = {},
                                     std::map<std::string, int>* info = nullptr);
std::optional<CropRect> compute_crop(const std::vector<Box>& people, const CropParams& params = {});

// The tallest person must stand at least this share of the frame's height for a crop: below it
// the "subjects" are far figures, a crowd seen from above or detections in a landscape.
inline constexpr double CROP_MIN_SUBJECT_HEIGHT = 0.25;
// A would-be subject wider than this many times its height is no standing or crouching person
// (a parked car, a bench, a banner).
inline constexpr double CROP_MAX_SUBJECT_ASPECT = 1.6;

// Why the people found are too weak a reason to crop ("small_subjects", "wide_subject"), or
// absent when a crop may be tried. A wrong crop throws away what the photographer framed; no
// crop only keeps a little too much.
std::optional<std::string> weak_crop_evidence(const Scene& scene);

// A crop may not leave less than this many pixels on the long side of a photo that had more: a
// buyer's print or screen needs them, and a whole photo sells where a postage stamp does not.
inline constexpr int CROP_MIN_OUTPUT_SIDE = 2000;
// Room kept between a main runner's joint (head, hands, feet) or torso (the bib) and an edge the
// crop brings in, as a fraction of the photo's side: at least 2 % of the cropped frame.
inline constexpr double CROP_JOINT_ROOM = 0.025;

// True when cutting a width x height photo to `rect` would go below CROP_MIN_OUTPUT_SIDE on the
// long side while the photo itself is longer: the crop is then declined.
bool crop_too_small(const CropRect& rect, int width, int height);

std::optional<Bounds> mask_bbox_within(const develop::Plane& mask, const Bounds& region);
std::optional<Box> main_face(const std::vector<Box>& faces, const Bounds& zone);
const Pose* subject_pose(const std::vector<Pose>& poses, const Box& subject);
// +1 facing right, -1 facing left, 0 frontal or unsure.
int pose_direction(const Pose& pose);

// The pixels [x0, x1) x [y0, y1) of a width x height picture that apply_rect keeps of `rect`.
struct PixelSpan {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
PixelSpan pixel_span(int width, int height, const CropRect& rect);

develop::Image apply_rect(const develop::Image& img, const CropRect& rect);
develop::Plane apply_rect(const develop::Plane& plane, const CropRect& rect);
// The same pixels as the float form's cut, before their conversion.
develop::Image8 apply_rect(const develop::Image8& img, const CropRect& rect);
std::vector<Box> remap_boxes(const std::vector<Box>& boxes, const CropRect& rect);

}  // namespace trevane::scene
