// Scene detection entry point: our detectors when their model files are installed; otherwise the
// empty record, and every photo takes the fallbacks (no crop, no straightening, whole-frame
// sharpness).
#include "scene/scene.hpp"

#include "develop/resample.hpp"
#include "scene/detectors.hpp"
#include "scene/horizon.hpp"

namespace trevane::scene {

nlohmann::ordered_json to_json(const Scene& scene) {
  auto boxes = [](const std::vector<Box>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& b : list) out.push_back({b.x, b.y, b.w, b.h});
    return out;
  };
  nlohmann::ordered_json j;
  j["people"] = boxes(scene.people);
  j["faces"] = boxes(scene.faces);
  j["poses"] = nlohmann::ordered_json::array();
  for (const auto& pose : scene.poses) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    for (const auto& [name, joint] : pose) p[name] = {joint.x, joint.y, joint.confidence};
    j["poses"].push_back(p);
  }
  j["horizon_deg"] = scene.horizon_deg ? nlohmann::ordered_json(*scene.horizon_deg) : nullptr;
  j["mask"] = scene.mask ? nlohmann::ordered_json{{"width", scene.mask->width()},
                                                  {"height", scene.mask->height()}}
                         : nlohmann::ordered_json(nullptr);
  if (scene.person_sharpness) j["person_sharpness"] = *scene.person_sharpness;
  return j;
}

bool vision_available() {
  return detector_models() != nullptr;
}

Scene detect_scene(const Image& img, const DetectNeeds& needs) {
  if (!detector_models()) return Scene{};
  return detect_scene(develop::quantise(img), needs);
}

Scene detect_scene(const develop::Image8& img, const DetectNeeds& needs) {
  const DetectorModels* models = detector_models();
  if (!models) return Scene{};
  // Detection sees the photo as an 800 px 8-bit copy, whatever its resolution.
  const develop::Image8 small = develop::fit_within(img, 800, develop::Filter::triangle);
  Scene scene = run_detectors(*models, small, needs);
  if (needs.horizon) scene.horizon_deg = estimate_horizon_deg(small);
  return scene;
}

}  // namespace trevane::scene
