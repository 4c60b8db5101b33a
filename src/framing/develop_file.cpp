#include "framing/develop_file.hpp"

#include <chrono>

#include "develop/numbers.hpp"

namespace trevane::framing {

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
  if (exif_warning) j["exif_warning"] = *exif_warning;
  j["load_s"] = load_s;
  j["develop_s"] = develop_s;
  j["total_s"] = total_s;
  return j;
}

DevelopResult develop_file(const std::filesystem::path& src, const std::filesystem::path& dest,
                           const DevelopOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  PlanCache no_cache;
  PlanRun run;
  run.working_side = options.max_side;
  run.score_blur = true;
  // Nothing is kept for another set of options: only what these ones read is looked for.
  run.needs = detect_needs(options);
  run.dest = &dest;
  PlanResult plan = run_develop_plan(src, options, no_cache, run);
  const double total_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  DevelopResult result;
  result.src = src.string();
  result.dest = dest.string();
  result.crop_rect = plan.crop_rect;
  result.horizon = plan.horizon;
  result.sharpness = plan.sharpness;
  result.blurry = plan.blurry;
  result.colour_warning = std::move(plan.colour_warning);
  result.exif_warning = std::move(plan.exif_warning);
  result.load_s = develop::round_to(plan.load_s, 2);
  result.develop_s = develop::round_to(total_s - plan.load_s, 2);
  result.total_s = develop::round_to(total_s, 2);
  return result;
}

}  // namespace trevane::framing
