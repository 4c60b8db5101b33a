// The one develop plan: load, detect, level, detect again, score, crop, reduce, develop, export,
// in that order, for the agent's files and the settings screen's preview alike. Every framing
// decision (the levelling angle, the runners' sharpness, the crop) is taken on the photo's
// analysis copy, a block-averaged reduction of the decoded source to ANALYSIS_SIDE, so the agent,
// which develops the full picture, and the preview, which keeps only that copy, cannot disagree.
//
// The costly steps go through a PlanCache. The base class computes each one on demand and keeps
// nothing: develop_file is the plan with it. The preview's caches override the steps that do not
// depend on the corrections, so a slider moved on a photo re-runs only the develop and the export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "develop/exif.hpp"
#include "develop/image.hpp"
#include "develop/metrics.hpp"
#include "develop/options.hpp"
#include "framing/framing.hpp"
#include "scene/crop.hpp"
#include "scene/scene.hpp"

namespace trevane::framing {

// Long side bound of the analysis copy, in pixels: also the preview's working size.
inline constexpr int ANALYSIS_SIDE = 1400;

// Each pixel the mean of a step x step block, step = ceil(longer side / side) (the blocks of the
// last row and column may be partial): the size plain decimation gives, without its aliasing.
// An image already within `side` is copied.
Image reduce_by_blocks(const Image& img, int side = ANALYSIS_SIDE);
// The same of the 8-bit pixels, each taken as to_float takes it: the very values of
// reduce_by_blocks(to_float(img)), without the float copy.
Image reduce_by_blocks(const develop::Image8& img, int side = ANALYSIS_SIDE);

using SceneRef = std::shared_ptr<const scene::Scene>;
using ImageRef = std::shared_ptr<const Image>;

// The loaded photo as the plan reads it.
struct PlanPhoto {
  ImageRef analysis;          // the framing is decided on it; absent when no scene is wanted
  std::optional<Image> full;  // the decoded picture, for a plan that develops at full size
  // A flat file's decoded picture as its 8-bit pixels instead, upright, when the scene is wanted:
  // it stays bytes through the blur score and the crop, and only the kept frame, reduced to the
  // working size, becomes floats (a 24-megapixel photo's float copy alone is 288 MB).
  std::optional<develop::Image8> full8;
  std::optional<develop::ExifBlock> exif;
  std::optional<double> bv;  // the EXIF scene brightness value
  develop::Source source = develop::Source::display_referred;
  std::optional<std::string> colour_warning;
  std::optional<std::string> exif_warning;
  int long_side = 0;  // of the decoded source, which the crop's smallest output is judged on
};

// The photo after the levelling step.
struct PlanLevel {
  ImageRef analysis;                  // the analysis copy, turned when a lean was corrected
  SceneRef scene;                     // detected on that copy
  std::optional<double> angle;        // applied, rounded to 2 decimals
  std::optional<double> exact_angle;  // applied, as detected: what the full picture turns by
};

// The kept frame at the working size, ready for the corrections.
struct PlanFrame {
  SceneRef scene;  // the scene it was cut for
  Framed framed;
  develop::Metrics metrics;         // what the crop decision wrote
  std::optional<double> sharpness;  // the blur score, when the plan scores
};

// What the kept frame depends on besides the photo: a cache keys its frames by it.
struct FrameAsk {
  const scene::Scene* scene = nullptr;  // null when no scene is wanted
  bool adjust = true;                   // the decoded picture, or the camera's without retouching
  std::optional<double> angle;
  int working_side = 0;
};

class PlanCache {
 public:
  virtual ~PlanCache() = default;
  // `load` decodes the photo for this plan; a cache may return its own, earlier decoding.
  virtual PlanPhoto photo(const std::function<PlanPhoto()>& load) { return load(); }
  virtual SceneRef scene(const std::function<SceneRef()>& detect) { return detect(); }
  virtual PlanLevel level(double max_deg, const std::function<PlanLevel()>& turn) {
    (void)max_deg;
    return turn();
  }
  // The scene with its runners' sharpness measured; `unscored` is the one it replaces.
  virtual SceneRef scored(const SceneRef& unscored, const std::function<SceneRef()>& score) {
    (void)unscored;
    return score();
  }
  virtual std::shared_ptr<const PlanFrame> frame(
      const FrameAsk& ask, const develop::DevelopOptions& options,
      const std::function<std::shared_ptr<const PlanFrame>()>& cut) {
    (void)ask, (void)options;
    return cut();
  }
  // The picture the corrections start from, before the crop: the decoded picture turned by the
  // level's exact angle. Without retouching a cache may give the camera's own rendition instead,
  // turned the same way.
  virtual Image picture(PlanPhoto& photo, const PlanLevel& level, bool adjust);
};

// How one run of the plan ends.
struct PlanRun {
  int working_side = 0;     // the kept frame's longer side is reduced to at most this (0: kept)
  bool score_blur = false;  // measure the blur score when the options ask for it
  // What the first detection looks for. Everything by default: a cache that keeps a photo's
  // scene across option changes (the preview's) must hold all of it.
  scene::DetectNeeds needs;
  develop::Metrics* metrics = nullptr;          // receives the geometry's and the corrections' keys
  const std::filesystem::path* dest = nullptr;  // a JPEG file with the photo's EXIF...
  std::vector<std::uint8_t>* bytes = nullptr;   // ...or one in memory without it
};

struct PlanResult {
  std::optional<scene::CropRect> crop_rect;
  std::optional<double> horizon;
  std::optional<double> sharpness;
  bool blurry = false;
  std::optional<std::string> colour_warning;
  std::optional<std::string> exif_warning;
  double load_s = 0;  // the photo step, decode included
};

// Scene analysis runs only when one of the options needs it (crop, blur check, straightening,
// subject exposure); otherwise nothing is detected, turned or cut and the corrections get no
// people, faces or mask, in the agent and in the preview alike.
bool wants_scene(const develop::DevelopOptions& options);
// The pieces of the scene that the steps turned on read: the poses for the crop (the joints it
// keeps, the runner's direction), the faces for the crop's placement, the face white balance and
// the adaptive tone curve, the mask for the blur measure, the crop and the adaptive tone curve,
// the horizon for straightening. The people are always looked for: the rest is sought in them.
scene::DetectNeeds detect_needs(const develop::DevelopOptions& options);

// The photo step of a plan without cache: `options` choose the decoder; with `keep_full` the
// decoded picture is kept beside the analysis copy (reduced to `max_side` as it loads when no
// scene is wanted, since nothing needs it larger then).
PlanPhoto load_plan_photo(const std::filesystem::path& src, const develop::DevelopOptions& options,
                          bool keep_full, int max_side);

// Runs the whole plan on `src`. Decoder, scene, LUT, option and export errors propagate.
PlanResult run_develop_plan(const std::filesystem::path& src,
                            const develop::DevelopOptions& options, PlanCache& cache,
                            const PlanRun& run);

}  // namespace trevane::framing
