// One photo file in, one finished JPEG out: the develop plan (framing/develop_plan.hpp) run with
// no cache, reduced to max_side and scored for blur. The agent's develop workers and
// trevane-develop call this; the live preview runs the same plan on its cached pieces.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "develop/options.hpp"
#include "framing/develop_plan.hpp"
#include "scene/crop.hpp"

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
  // The source's EXIF could not be copied: the JPEG left without it (French, for the log).
  std::optional<std::string> exif_warning;
  double load_s = 0, develop_s = 0, total_s = 0;

  nlohmann::ordered_json to_json() const;
};

// Throws develop::ImageError (unreadable source, unwritable destination) and the other develop
// errors (LUT, options); nothing is left under `dest` when it throws.
DevelopResult develop_file(const std::filesystem::path& src, const std::filesystem::path& dest,
                           const develop::DevelopOptions& options);

}  // namespace trevane::framing
