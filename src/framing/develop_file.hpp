// One photo file in, one finished JPEG out: loading, scene analysis, levelling, blur score, crop,
// reduction, the automatic corrections and the export, in that order. The agent's develop workers
// and trevane-develop call this; the live preview runs the same steps on cached pieces.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "develop/options.hpp"
#include "scene/crop.hpp"
#include "scene/scene.hpp"

namespace trevane::framing {

struct DevelopResult {
  std::string src, dest;
  std::optional<scene::CropRect> crop_rect;  // crop = its width
  std::optional<double> horizon;
  std::optional<double> sharpness;
  bool blurry = false;
  // The photo's declared colour space could not be used: it was developed as sRGB (French, for
  // the log).
  std::optional<std::string> colour_warning;
  double load_s = 0, develop_s = 0, total_s = 0;

  nlohmann::ordered_json to_json() const;
};

// Scene analysis runs only when one of the options needs it (crop, blur check, straightening,
// subject exposure); otherwise the corrections get no people, faces or mask.
bool wants_scene(const develop::DevelopOptions& options);
// The pieces of the scene that the steps turned on read: the poses for the crop (the joints it
// keeps, the runner's direction), the faces for the crop's placement, the face white balance and
// the adaptive tone curve, the mask for the blur measure, the crop and the adaptive tone curve,
// the horizon for straightening.
scene::DetectNeeds detect_needs(const develop::DevelopOptions& options);

// Throws develop::ImageError (unreadable source, unwritable destination) and the other develop
// errors (LUT, options); nothing is left under `dest` when it throws.
DevelopResult develop_file(const std::filesystem::path& src, const std::filesystem::path& dest,
                           const develop::DevelopOptions& options);

}  // namespace trevane::framing
