#include "framing/framing.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "develop/numbers.hpp"
#include "scene/quality.hpp"
#include "scene/straighten.hpp"

namespace trevane::framing {

// The sign is ignored and both bounds count: with a limit of 5, -0.3 and 5 pass, 0.29 and 5.1 do
// not. A lean over the limit is left alone, not reduced to it.
bool wants_levelling(const std::optional<double>& horizon_deg, double max_deg) {
  return horizon_deg && std::abs(*horizon_deg) >= MIN_LEVEL_DEG &&
         std::abs(*horizon_deg) <= max_deg;
}

std::optional<Levelled> level_horizon(const Image& img, const scene::Scene& sc, double max_deg) {
  if (!wants_levelling(sc.horizon_deg, max_deg) || scene::people_dominate(sc)) return std::nullopt;
  const double angle = *sc.horizon_deg;
  Image turned = scene::rotate_level(img, angle);
  scene::Scene again = scene::detect_scene(turned);
  return Levelled{std::move(turned), std::move(again), develop::round_to(angle, 2)};
}

bool wants_person_sharpness(const scene::Scene& sc, const DevelopOptions& options) {
  return options.crop_enabled && options.crop_prefer_sharp && sc.people.size() >= 2;
}

// Filled by position, so this order must follow the fields of CropParams.
scene::CropParams crop_params(const DevelopOptions& o) {
  return {o.crop_margin,   o.crop_min_keep,     o.crop_lead_room,  o.crop_use_mask,
          o.crop_use_face, o.crop_prefer_sharp, o.crop_sharp_ratio};
}

Framed frame_subjects(const scene::Scene& sc, const DevelopOptions& options, Metrics* metrics,
                      int source_long_side) {
  Framed out{Image(), sc.people, sc.faces, std::nullopt, std::nullopt};
  std::optional<scene::CropRect> rect;
  if (options.crop_enabled) {
    if (auto why = scene::weak_crop_evidence(sc)) {
      if (metrics) metrics->set("crop_declined", *why);
    } else {
      std::map<std::string, int> info;
      rect = scene::compute_crop(sc, crop_params(options), &info);
      if (rect && scene::crop_too_small(*rect, source_long_side, source_long_side)) {
        rect.reset();
        if (metrics) metrics->set("crop_declined", std::string("small_output"));
      } else if (metrics) {
        for (const auto& [key, value] : info) metrics->set(key, static_cast<double>(value));
      }
    }
  }
  if (!rect) {
    if (sc.mask) out.mask = sc.mask->clone();
    return out;
  }
  out.people = scene::remap_boxes(out.people, *rect);
  out.faces = scene::remap_boxes(out.faces, *rect);
  if (sc.mask) out.mask = scene::apply_rect(*sc.mask, *rect);
  out.crop_rect = rect;
  if (metrics) {
    metrics->set("crop", (*rect)[2]);
    std::vector<double> rounded;
    for (double v : *rect) rounded.push_back(develop::round_to(v, 4));
    metrics->set("crop_rect", rounded);
  }
  return out;
}

Framed crop_to_subjects(Image img, const scene::Scene& sc, const DevelopOptions& options,
                        Metrics* metrics, int source_long_side) {
  const int longest = std::max(img.width(), img.height());
  Framed out =
      frame_subjects(sc, options, metrics, source_long_side > 0 ? source_long_side : longest);
  out.image = out.crop_rect ? scene::apply_rect(img, *out.crop_rect) : std::move(img);
  return out;
}

}  // namespace trevane::framing
