// Scene detection entry point. No detector ships yet, so every photo takes the documented
// fallbacks: no crop, no straightening, whole-frame sharpness.
#include "scene/scene.hpp"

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
  return false;
}

Scene detect_scene(const Image& img) {
  (void)img;
  return Scene{};
}

}  // namespace trevane::scene
