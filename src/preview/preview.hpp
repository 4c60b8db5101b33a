// The live preview: develops photos of the watched folder at screen size with whatever settings
// the page sends, through the agent's own develop plan (framing/develop_plan.hpp), so it levels
// and crops every photo exactly as the agent will. What is costly and does
// not depend on the settings (the decode, the camera's rendition, the scene, the levelled
// picture) is computed once per photo and kept, so moving a slider only re-runs the corrections
// and the export.
//
// The decoding itself (the photo step and the camera's rendition) goes through a PhotoDecoder:
// this process by default, the application's worker processes in the application, so a decoder
// that crashes or hangs on a file costs that picture, never the application.
//
// Entries are keyed by the photo's path. Each entry is computed under its own lock, so concurrent
// requests for one photo wait for a single computation while other photos proceed; locks are
// only ever taken in the order levelled -> scene -> decoded and camera -> decoded. Cached values
// are immutable and shared: an eviction drops the cache's references, never a value a render is
// still using.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "develop/image.hpp"
#include "develop/metrics.hpp"
#include "develop/options.hpp"
#include "framing/develop_plan.hpp"
#include "framing/framing.hpp"
#include "preview/render_lanes.hpp"
#include "scene/crop.hpp"
#include "scene/scene.hpp"

namespace trevane::preview {

using Jpeg = std::vector<std::uint8_t>;

// The decoded photo is kept as the develop plan's analysis copy, at most this long.
inline constexpr int CACHE_SIDE = framing::ANALYSIS_SIDE;
// The smallest picture the page may ask for: below it a render is no cheaper, only blurrier.
inline constexpr int MIN_SIDE = 64;
inline constexpr int QUALITY = 82;
// Past this many decoded photos every cache is emptied before the next one is stored.
inline constexpr std::size_t MAX_CACHE = 48;
// Kept frames at the sizes asked (one per photo, side and crop setting): emptied past this many,
// a few tens of megabytes at hero size.
inline constexpr std::size_t MAX_FRAMED = 24;

// A requested side brought into MIN_SIDE..CACHE_SIDE; 0 or less means CACHE_SIDE.
int clamp_side(long long side);

struct Rendered {
  Jpeg jpeg;
  develop::Metrics metrics;
};

struct Variants {
  Jpeg after;
  develop::Metrics metrics;
  std::optional<Jpeg> before;  // same framing, no correction and no look
  std::optional<Jpeg> frame;   // the camera rendition with the kept frame drawn
};

// The develop plan's photo step as the preview takes it: default options (a RAW decoded by
// LibRaw at half size, never taken from its embedded JPEG, so the preview shows what the agent
// will develop), the analysis copy only. Decoder errors propagate.
framing::PlanPhoto load_preview_photo(const std::filesystem::path& photo);

// The camera's own rendition, upright, within CACHE_SIDE, encoded at QUALITY: a flat file as it
// is, a RAW's embedded preview. Absent for a RAW whose preview is missing or broken (the decoded
// picture stands in for it). Decoder errors propagate.
std::optional<Jpeg> camera_rendition(const std::filesystem::path& photo);

// Where the engine's photos are decoded.
struct PhotoDecoder {
  std::function<framing::PlanPhoto(const std::filesystem::path&)> photo = load_preview_photo;
  std::function<std::optional<Jpeg>(const std::filesystem::path&)> camera = camera_rendition;
};

// How often the costly steps really ran: the caches are judged by these.
struct PreviewCounters {
  int decodes = 0;
  int camera_renditions = 0;
  int detections = 0;
  int levellings = 0;
  int frames = 0;
  int framings = 0;  // kept frames cut and reduced
};

class PreviewEngine {
 public:
  explicit PreviewEngine(PhotoDecoder decoder = {}) : decoder_(std::move(decoder)) {}
  PreviewEngine(const PreviewEngine&) = delete;
  PreviewEngine& operator=(const PreviewEngine&) = delete;

  // Sets the options' max_side to 0 and jpeg_quality to QUALITY: callers that reuse a record
  // pass a copy. Decoder, LUT and option errors propagate; nothing is cached for a photo that
  // cannot be decoded. `side` is the longer side of the picture as the page shows it, in device
  // pixels (MIN_SIDE to CACHE_SIDE, clamped): the kept frame is reduced to it before the
  // corrections, so a thumbnail or a hero in a small window costs what it shows.
  Rendered render(const std::filesystem::path& photo, develop::DevelopOptions& options,
                  int side = CACHE_SIDE);
  // `wanted` may hold "before" and "frame"; other words are ignored. All three pictures are
  // made at `side`.
  Variants render_variants(const std::filesystem::path& photo,
                           const develop::DevelopOptions& options,
                           const std::set<std::string>& wanted, int side = CACHE_SIDE);
  // Kept per photo, frame and side: a slider that leaves the framing alone finds it ready.
  Jpeg frame_jpeg(const std::filesystem::path& photo, const std::optional<scene::CropRect>& rect,
                  std::optional<double> horizon, int side = CACHE_SIDE);
  Jpeg camera_jpeg(const std::filesystem::path& photo);

  // Which of the renders asked at once goes first: the page's hero before its thumbnails.
  RenderLanes& lanes() { return lanes_; }

  PreviewCounters counters() const;
  // Number of decoded photos held.
  std::size_t cached_photos() const;

 private:
  // The develop plan's steps answered from this engine's caches for one photo.
  class PhotoSteps;

  struct Decoded {
    std::shared_ptr<const develop::Image> image;  // the plan's analysis copy
    std::optional<double> bv;
    develop::Source source = develop::Source::raw;
    int long_side = 0;  // of the decoded source
  };

  Decoded dev_entry(const std::string& key);
  develop::Image camera_array(const std::string& key);
  std::shared_ptr<const Jpeg> camera_entry(const std::string& key);
  framing::SceneRef scene_of(const std::string& key,
                             const std::function<framing::SceneRef()>& detect);
  framing::PlanLevel levelled(const std::string& key, double max_deg,
                              const std::function<framing::PlanLevel()>& turn);
  std::shared_ptr<const framing::PlanFrame> framed_entry(
      const std::string& key, const framing::FrameAsk& ask, const develop::DevelopOptions& options,
      const std::function<std::shared_ptr<const framing::PlanFrame>()>& cut);
  // Publishes a scene that gained its per-person sharpness in place of `old` wherever `old` is
  // cached, so later renders of the photo reuse it.
  void replace_scene(const std::string& key, const framing::SceneRef& old,
                     const framing::SceneRef& updated);
  void maybe_evict();
  std::mutex& lock_for(const std::string& key);

  PhotoDecoder decoder_;
  mutable std::mutex maps_;  // guards the maps below, held only around lookups and stores
  std::unordered_map<std::string, Decoded> decoded_;
  std::unordered_map<std::string, std::shared_ptr<const Jpeg>> camera_;
  std::unordered_map<std::string, std::shared_ptr<const Jpeg>> frames_;
  std::unordered_map<std::string, std::shared_ptr<const framing::PlanFrame>> framed_;
  std::unordered_map<std::string, framing::SceneRef> scenes_;
  std::unordered_map<std::string, framing::PlanLevel> levelled_;

  std::mutex locks_guard_;  // taken only to find or create a key's lock; entries never removed
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;

  RenderLanes lanes_;
  std::atomic<int> decodes_{0}, camera_renditions_{0}, detections_{0}, levellings_{0},
      frames_drawn_{0}, framings_{0};
};

// The metrics as the page reads them: numbers as decimals, booleans as 1.0 and 0.0, lists as
// lists of decimals, and the reason codes some decisions leave (a declined crop's) as text.
nlohmann::ordered_json metrics_json(const develop::Metrics& metrics);

// The initial value of every control of the settings screen, in the page's order.
nlohmann::ordered_json tuning_defaults();

struct Samples {
  std::vector<std::string> names;  // file names, sorted
  std::size_t total = 0;           // eligible photos in the folder
};

// Up to `limit` eligible photos of the folder (0: all): evenly spaced through the sorted names,
// first and last included, or a uniform random pick when `shuffle`.
Samples sample_photos(const std::filesystem::path& folder, int limit = 6, bool shuffle = false);

}  // namespace trevane::preview
