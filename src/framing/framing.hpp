// Framing a photo: whether the horizon needs levelling, which runners matter and which part of
// the frame to keep. It sits above the develop engine and the scene analysis because it needs
// both; develop_file and the live preview frame through these functions, so the agent and the
// settings screen can never disagree on a crop or a rotation.
#pragma once

#include <optional>
#include <vector>

#include "develop/box.hpp"
#include "develop/image.hpp"
#include "develop/metrics.hpp"
#include "develop/options.hpp"
#include "scene/crop.hpp"
#include "scene/scene.hpp"

namespace trevane::framing {

using develop::Box;
using develop::DevelopOptions;
using develop::Image;
using develop::Metrics;
using develop::Plane;

// Smallest lean worth correcting, in degrees; below it a rotation costs more sharpness than it
// gains.
inline constexpr double MIN_LEVEL_DEG = 0.3;

struct Levelled {
  Image image;                  // the turned picture, cropped to its largest upright rectangle
  scene::Scene scene;           // detected again on the turned picture
  double angle = 0;             // the applied angle rounded to 2 decimals
};

// Whether a detected lean is corrected under the given limit (degrees).
bool wants_levelling(const std::optional<double>& horizon_deg, double max_deg);

// The picture turned by the scene's horizon angle (unrounded) when it leans by MIN_LEVEL_DEG to
// `max_deg` degrees, with its scene detected again; absent when nothing needs turning or when the
// people fill the photo (scene::people_dominate).
std::optional<Levelled> level_horizon(const Image& img, const scene::Scene& sc, double max_deg);

// Whether the crop will compare the runners' sharpness: only when it may prefer the sharp ones
// among several people.
bool wants_person_sharpness(const scene::Scene& sc, const DevelopOptions& options);

struct Framed {
  Image image;
  std::vector<Box> people;  // in the kept frame
  std::vector<Box> faces;   // in the kept frame
  std::optional<Plane> mask;
  std::optional<scene::CropRect> crop_rect;
};

// The crop options as the crop decision takes them.
scene::CropParams crop_params(const DevelopOptions& options);

// Crops `img` around the subjects of `sc` when `crop_enabled` asks for it (the scene's
// person_sharpness must already be set when wants_person_sharpness says so). `metrics`, when
// given, receives the crop's own keys (sharp_kept, sharp_total), then `crop` (the kept width)
// and `crop_rect` (rounded to 4 decimals). Without a crop the people, faces and mask are the
// scene's, unchanged. A crop that would leave under scene::CROP_MIN_OUTPUT_SIDE pixels of a
// larger source is declined (`crop_declined` "small_output"); `source_long_side` is that source's
// long side when `img` is a reduced copy of it (the preview's), 0 when `img` is the source.
Framed crop_to_subjects(Image img, const scene::Scene& sc, const DevelopOptions& options,
                        Metrics* metrics = nullptr, int source_long_side = 0);
// The same decision without the pixels, for a caller that cuts them itself (the develop plan cuts
// the 8-bit picture before any of it becomes floats): `image` is left empty, the rest is as
// crop_to_subjects gives it; `source_long_side` is the longer side of the frame the crop is judged
// on, here always given.
Framed frame_subjects(const scene::Scene& sc, const DevelopOptions& options, Metrics* metrics,
                      int source_long_side);

}  // namespace trevane::framing
