#include "framing/develop_file.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "develop/image_io.hpp"
#include "develop/numbers.hpp"
#include "develop/pipeline.hpp"
#include "develop/resample.hpp"
#include "framing/framing.hpp"
#include "scene/crop.hpp"
#include "scene/quality.hpp"
#include "scene/straighten.hpp"

namespace trevane::framing {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

bool wants_scene(const DevelopOptions& o) {
  return o.crop_enabled || (o.adjust_enabled && o.subject_exposure) || o.blur_check ||
         o.straighten_enabled;
}

scene::DetectNeeds detect_needs(const DevelopOptions& o) {
  const bool crop = o.crop_enabled;
  const bool adjusted = o.adjust_enabled;
  const bool adaptive_curve = adjusted && o.tone_engine != "sigmoid" && o.adaptive_tone;
  scene::DetectNeeds needs;
  needs.poses = crop;
  needs.faces = (crop && o.crop_use_face) || (adjusted && o.face_wb_enabled) || adaptive_curve;
  needs.mask = (crop && (o.crop_use_mask || o.crop_prefer_sharp)) || o.blur_check || adaptive_curve;
  needs.horizon = o.straighten_enabled;
  return needs;
}

nlohmann::ordered_json DevelopResult::to_json() const {
  nlohmann::ordered_json j;
  j["src"] = src;
  j["dest"] = dest;
  if (crop_rect) {
    j["crop"] = (*crop_rect)[2];
    j["crop_rect"] = *crop_rect;
  }
  if (horizon) j["horizon"] = *horizon;
  if (sharpness) j["sharpness"] = *sharpness;
  j["blurry"] = blurry;
  if (colour_warning) j["colour_warning"] = *colour_warning;
  j["load_s"] = load_s;
  j["develop_s"] = develop_s;
  j["total_s"] = total_s;
  return j;
}

DevelopResult develop_file(const std::filesystem::path& src, const std::filesystem::path& dest,
                           const DevelopOptions& options) {
  develop::check_supported(options);
  DevelopResult result;
  result.src = src.string();
  result.dest = dest.string();

  const bool analysed = wants_scene(options);
  const auto load_start = Clock::now();
  // Without the scene nothing needs the photo larger than its working size, so it is reduced as
  // it is loaded and its full-size float copy never exists. With the scene, a flat file stays as
  // its decoded bytes until the crop says which part of it goes on as floats.
  develop::Loaded loaded =
      analysed ? develop::load_image(src, options, 0, develop::Keep::pixels8_only)
               : develop::load_image(src, options, options.max_side);
  const double load_s = seconds_since(load_start);
  result.colour_warning = loaded.colour_warning;
  const auto develop_start = Clock::now();

  Image img = std::move(loaded.image);
  // People, faces and mask as the corrections will see them: in the final (cropped) frame.
  Framed framed{std::move(img), {}, {}, std::nullopt, std::nullopt};
  // The decoded pixels serve the scene analysis only: without it they are let go at once.
  if (!analysed) loaded.pixels8.reset();
  if (analysed) {
    const scene::DetectNeeds needs = detect_needs(options);
    std::optional<develop::Image8> bytes = std::move(loaded.pixels8);
    scene::Scene sc =
        bytes ? scene::detect_scene(*bytes, needs) : scene::detect_scene(framed.image, needs);
    if (options.straighten_enabled) {
      // Turning works on floats: a photo that will be turned takes them now.
      if (bytes && wants_levelling(sc.horizon_deg, options.straighten_max_deg) &&
          !scene::people_dominate(sc))
        framed.image = develop::to_float(*std::exchange(bytes, std::nullopt));
      if (auto levelled = level_horizon(framed.image, sc, options.straighten_max_deg)) {
        framed.image = std::move(levelled->image);
        sc = std::move(levelled->scene);
        result.horizon = levelled->angle;
      }
    }
    const Plane* mask = sc.mask ? &*sc.mask : nullptr;
    if (options.blur_check) {
      const double score = bytes ? scene::sharpness_score(*bytes, sc.people, mask)
                                 : scene::sharpness_score(framed.image, sc.people, mask);
      result.sharpness = develop::round_to(score, 2);
      result.blurry = score < options.blur_threshold;
    }
    if (wants_person_sharpness(sc, options))
      sc.person_sharpness = bytes ? scene::per_person_sharpness(*bytes, sc.people, mask)
                                  : scene::per_person_sharpness(framed.image, sc.people, mask);
    if (bytes) {
      // The crop decided on the scene alone (its pixels are not read), then the kept part of the
      // bytes converted to floats as it is reduced to the working size.
      const int longest = std::max(bytes->width(), bytes->height());
      framed = crop_to_subjects(Image(), sc, options, nullptr, longest);
      const develop::Image8 kept = framed.crop_rect ? scene::apply_rect(*bytes, *framed.crop_rect)
                                                    : std::move(*bytes);
      bytes.reset();
      const bool reduced =
          options.max_side > 0 && std::max(kept.width(), kept.height()) > options.max_side;
      framed.image = reduced ? develop::upright_float_within(kept, 1, options.max_side)
                             : develop::to_float(kept);
    } else {
      framed = crop_to_subjects(std::move(framed.image), sc, options);
    }
    result.crop_rect = framed.crop_rect;
  }

  img = develop::fit_max_side(std::move(framed.image), options.max_side);
  develop::SceneHints hints;
  if (analysed) {
    hints.subject_boxes = &framed.people;
    hints.face_boxes = &framed.faces;
    hints.subject_mask = framed.mask ? &*framed.mask : nullptr;
  }
  hints.scene_bv = develop::exif_bv(loaded.exif);
  hints.source = loaded.source;
  img = develop::auto_develop(std::move(img), options, nullptr, hints);
  develop::export_jpeg(std::move(img), dest, options, loaded.exif);

  const double develop_s = seconds_since(develop_start);
  result.load_s = develop::round_to(load_s, 2);
  result.develop_s = develop::round_to(develop_s, 2);
  result.total_s = develop::round_to(load_s + develop_s, 2);
  return result;
}

}  // namespace trevane::framing
