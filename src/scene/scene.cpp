// Scene detection entry point. No detector ships yet, so every photo takes the documented
// fallbacks: no crop, no straightening, whole-frame sharpness.
#include "scene/scene.hpp"

namespace trevane::scene {

bool vision_available() {
  return false;
}

Scene detect_scene(const Image& img) {
  (void)img;
  return Scene{};
}

}  // namespace trevane::scene
