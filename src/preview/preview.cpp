#include "preview/preview.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "develop/exif.hpp"
#include "develop/image_io.hpp"
#include "develop/numbers.hpp"
#include "develop/pipeline.hpp"
#include "develop/resample.hpp"
#include "framing/framing.hpp"
#include "scene/quality.hpp"
#include "scene/straighten.hpp"

namespace trevane::preview {

namespace fs = std::filesystem;
using develop::DevelopOptions;
using develop::Image;
using develop::Image8;
using develop::Metrics;

int clamp_side(long long side) {
  if (side <= 0) return CACHE_SIDE;
  return static_cast<int>(std::clamp<long long>(side, MIN_SIDE, CACHE_SIDE));
}

framing::PlanPhoto load_preview_photo(const fs::path& photo) {
  return framing::load_plan_photo(photo, DevelopOptions{}, false, 0);
}

std::optional<Jpeg> camera_rendition(const fs::path& photo) {
  std::optional<develop::Decoded8> decoded;
  if (develop::is_raw(photo)) {
    try {
      if (auto bytes = develop::raw_embedded_jpeg(photo)) decoded = develop::decode_jpeg(*bytes);
    } catch (const std::exception&) {
      // A broken preview is no reason to fail: the decoded picture stands in for it.
    }
    if (!decoded) return std::nullopt;
  } else {
    decoded = develop::decode_flat(develop::read_file(photo));
  }
  const Image8 px = develop::apply_orientation(
      std::move(decoded->image), decoded->exif ? develop::exif_orientation(*decoded->exif) : 1);
  return develop::encode_jpeg(develop::fit_within(px, CACHE_SIDE, develop::Filter::lanczos),
                              QUALITY, std::nullopt);
}

// The returned reference outlives locks_guard_: the mutex sits on the heap behind a unique_ptr, so
// a rehash of the map moves the pointer and not the mutex. Callers add suffixes such as "/cam" or
// "/scene", which gives one photo separate locks and lets a computation request another entry of
// the same photo without locking itself out.
std::mutex& PreviewEngine::lock_for(const std::string& key) {
  std::lock_guard guard(locks_guard_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

void PreviewEngine::maybe_evict() {
  std::lock_guard guard(maps_);
  if (decoded_.size() <= MAX_CACHE) return;
  decoded_.clear();
  camera_.clear();
  frames_.clear();
  framed_.clear();
  scenes_.clear();
  levelled_.clear();
}

PreviewEngine::Decoded PreviewEngine::dev_entry(const std::string& key) {
  std::lock_guard entry(lock_for(key));
  {
    std::lock_guard guard(maps_);
    if (auto it = decoded_.find(key); it != decoded_.end()) return it->second;
  }
  maybe_evict();
  framing::PlanPhoto photo = decoder_.photo(key);
  ++decodes_;
  Decoded value{std::move(photo.analysis), photo.bv, photo.source, photo.long_side};
  std::lock_guard guard(maps_);
  decoded_[key] = value;
  return value;
}

std::shared_ptr<const Jpeg> PreviewEngine::camera_entry(const std::string& key) {
  std::lock_guard entry(lock_for(key + "/cam"));
  {
    std::lock_guard guard(maps_);
    if (auto it = camera_.find(key); it != camera_.end()) return it->second;
  }
  std::optional<Jpeg> rendition = decoder_.camera(key);
  if (!rendition)
    rendition = develop::encode_jpeg(develop::fit_within(develop::quantise(*dev_entry(key).image),
                                                         CACHE_SIDE, develop::Filter::lanczos),
                                     QUALITY, std::nullopt);
  ++camera_renditions_;
  auto jpeg = std::make_shared<const Jpeg>(std::move(*rendition));
  std::lock_guard guard(maps_);
  camera_[key] = jpeg;
  return jpeg;
}

Jpeg PreviewEngine::camera_jpeg(const fs::path& photo) {
  return *camera_entry(photo.string());
}

// Decodes afresh on each call, so the caller gets an image of its own that it may change or move
// from.
Image PreviewEngine::camera_array(const std::string& key) {
  return develop::to_float(develop::decode_jpeg(*camera_entry(key)).image);
}

framing::SceneRef PreviewEngine::scene_of(const std::string& key,
                                          const std::function<framing::SceneRef()>& detect) {
  std::lock_guard entry(lock_for(key + "/scene"));
  {
    std::lock_guard guard(maps_);
    if (auto it = scenes_.find(key); it != scenes_.end()) return it->second;
  }
  framing::SceneRef sc = detect();
  ++detections_;
  std::lock_guard guard(maps_);
  scenes_[key] = sc;
  return sc;
}

framing::PlanLevel PreviewEngine::levelled(const std::string& key, double max_deg,
                                           const std::function<framing::PlanLevel()>& turn) {
  char limit[32];
  std::snprintf(limit, sizeof limit, "%.1f", max_deg);
  const std::string entry_key = key + "/" + limit;
  std::lock_guard entry(lock_for(entry_key + "/straight"));
  {
    std::lock_guard guard(maps_);
    if (auto it = levelled_.find(entry_key); it != levelled_.end()) return it->second;
  }
  {
    std::lock_guard guard(maps_);
    if (levelled_.size() > MAX_CACHE) levelled_.clear();
  }
  framing::PlanLevel value = turn();
  if (value.angle) {
    ++levellings_;
    ++detections_;
  }
  std::lock_guard guard(maps_);
  levelled_[entry_key] = value;
  return value;
}

void PreviewEngine::replace_scene(const std::string& key, const framing::SceneRef& old,
                                  const framing::SceneRef& updated) {
  std::lock_guard guard(maps_);
  if (auto it = scenes_.find(key); it != scenes_.end() && it->second == old) it->second = updated;
  for (auto& [k, v] : levelled_)
    if (v.scene == old && k.compare(0, key.size() + 1, key + "/") == 0) v.scene = updated;
}

namespace {

// Everything the kept frame depends on: the photo, the side, retouching (the decoded picture or
// the camera's), the levelling angle, the scene (pinned by the entry, so its address names it),
// and the crop's own options. Hexadecimal floats, so two values never share an entry.
std::string framed_key(const std::string& key, const framing::FrameAsk& ask,
                       const DevelopOptions& o) {
  const scene::CropParams p = framing::crop_params(o);
  char text[320];
  std::snprintf(text, sizeof text, "/framed/%d/%c/%p/%c%a/%c/%a/%a/%a/%a/%d%d%d", ask.working_side,
                ask.adjust ? 'a' : 'c', static_cast<const void*>(ask.scene), ask.angle ? 'h' : '-',
                ask.angle ? *ask.angle : 0.0, o.crop_enabled ? 'k' : '-', p.margin, p.min_keep,
                p.lead_room, p.sharp_ratio, p.use_mask, p.use_face, p.prefer_sharp);
  return key + text;
}

}  // namespace

std::shared_ptr<const framing::PlanFrame> PreviewEngine::framed_entry(
    const std::string& key, const framing::FrameAsk& ask, const DevelopOptions& options,
    const std::function<std::shared_ptr<const framing::PlanFrame>()>& cut) {
  const std::string entry_key = framed_key(key, ask, options);
  {
    std::lock_guard guard(maps_);
    if (auto it = framed_.find(entry_key); it != framed_.end()) return it->second;
  }
  // Two renders missing the same entry at once both make it, with equal results.
  std::shared_ptr<const framing::PlanFrame> kept = cut();
  ++framings_;
  std::lock_guard guard(maps_);
  if (framed_.size() >= MAX_FRAMED) framed_.clear();
  framed_[entry_key] = kept;
  return kept;
}

// One photo's plan steps, each answered by the engine's cache of it. The analysis copy doubles as
// the picture the corrections start from; without retouching that is the camera's rendition.
class PreviewEngine::PhotoSteps : public framing::PlanCache {
 public:
  PhotoSteps(PreviewEngine& engine, std::string key) : engine_(engine), key_(std::move(key)) {}

  framing::PlanPhoto photo(const std::function<framing::PlanPhoto()>&) override {
    Decoded dev = engine_.dev_entry(key_);
    framing::PlanPhoto out;
    out.analysis = dev.image;
    out.bv = dev.bv;
    out.source = dev.source;
    out.long_side = dev.long_side;
    return out;
  }
  framing::SceneRef scene(const std::function<framing::SceneRef()>& detect) override {
    return engine_.scene_of(key_, detect);
  }
  framing::PlanLevel level(double max_deg,
                           const std::function<framing::PlanLevel()>& turn) override {
    return engine_.levelled(key_, max_deg, turn);
  }
  framing::SceneRef scored(const framing::SceneRef& unscored,
                           const std::function<framing::SceneRef()>& score) override {
    framing::SceneRef updated = score();
    engine_.replace_scene(key_, unscored, updated);
    return updated;
  }
  std::shared_ptr<const framing::PlanFrame> frame(
      const framing::FrameAsk& ask, const DevelopOptions& options,
      const std::function<std::shared_ptr<const framing::PlanFrame>()>& cut) override {
    return engine_.framed_entry(key_, ask, options, cut);
  }
  Image picture(framing::PlanPhoto& photo, const framing::PlanLevel& level, bool adjust) override {
    if (adjust) return level.analysis ? level.analysis->clone() : photo.analysis->clone();
    Image image = engine_.camera_array(key_);
    if (level.angle) image = scene::rotate_level(image, *level.angle);
    return image;
  }

 private:
  PreviewEngine& engine_;
  std::string key_;
};

Rendered PreviewEngine::render(const fs::path& photo, DevelopOptions& options, int side) {
  options.max_side = 0;
  options.jpeg_quality = QUALITY;
  PhotoSteps steps(*this, photo.string());
  Rendered out;
  framing::PlanRun run;
  run.working_side = clamp_side(side);
  run.metrics = &out.metrics;
  run.bytes = &out.jpeg;
  framing::run_develop_plan(photo, options, steps, run);
  return out;
}

namespace {

// A metric that is missing, of another type or not exactly four numbers long counts as no crop.
std::optional<scene::CropRect> rect_of(const Metrics& m) {
  if (!m.contains("crop_rect")) return std::nullopt;
  const auto* v = std::get_if<std::vector<double>>(&m.get("crop_rect"));
  if (!v || v->size() != 4) return std::nullopt;
  return scene::CropRect{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

}  // namespace

Variants PreviewEngine::render_variants(const fs::path& photo, const DevelopOptions& options,
                                        const std::set<std::string>& wanted, int side) {
  DevelopOptions after_opts = options;
  Rendered after = render(photo, after_opts, side);
  Variants out{std::move(after.jpeg), std::move(after.metrics), std::nullopt, std::nullopt};
  if (wanted.count("before")) {
    DevelopOptions before_opts = options;
    before_opts.adjust_enabled = false;
    before_opts.lut_path.reset();
    out.before = render(photo, before_opts, side).jpeg;
  }
  if (wanted.count("frame")) {
    std::optional<double> horizon;
    if (out.metrics.contains("horizon")) horizon = out.metrics.number("horizon");
    out.frame = frame_jpeg(photo, rect_of(out.metrics), horizon, side);
  }
  return out;
}

namespace {

// Shades everything outside the kept rectangle, draws its thirds in white and its outline in
// gold, 3 px inward from the corners, which are both inside the rectangle.
void draw_frame(Image8& px, const scene::CropRect& rect) {
  const int w = px.width(), h = px.height();
  // Fractions become pixels: on a picture 1200 wide, a left of 0.25 and a width of 0.5 give x0 =
  // 300 and x1 = 900, with the thirds at 500 and 700.
  const int x0 = static_cast<int>(std::floor(rect[0] * w));
  const int y0 = static_cast<int>(std::floor(rect[1] * h));
  const int x1 = std::min(w, x0 + static_cast<int>(std::floor(rect[2] * w)));
  const int y1 = std::min(h, y0 + static_cast<int>(std::floor(rect[3] * h)));
  auto inside = [&](int x, int y) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (!inside(x, y))
        for (int c = 0; c < 3; ++c)
          px.at(x, y, c) = static_cast<std::uint8_t>(std::floor(0.35 * px.at(x, y, c)));
  auto dot = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // The loops below run up to and including x1 and y1, which can equal the picture's width and
    // height; such points are dropped here.
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    px.at(x, y, 0) = r, px.at(x, y, 1) = g, px.at(x, y, 2) = b;
  };
  for (int t = 1; t <= 2; ++t) {
    const int tx = x0 + (x1 - x0) * t / 3, ty = y0 + (y1 - y0) * t / 3;
    for (int y = y0; y <= y1; ++y) dot(tx, y, 255, 255, 255);
    for (int x = x0; x <= x1; ++x) dot(x, ty, 255, 255, 255);
  }
  // Drawn after the thirds, so the gold covers the ends of the white lines.
  for (int i = 0; i < 3; ++i) {
    for (int x = x0 + i; x <= x1 - i; ++x) dot(x, y0 + i, 255, 215, 0), dot(x, y1 - i, 255, 215, 0);
    for (int y = y0 + i; y <= y1 - i; ++y) dot(x0 + i, y, 255, 215, 0), dot(x1 - i, y, 255, 215, 0);
  }
}

// The frame view's cache key: the photo, the side, and the rectangle and angle exactly as given
// (hexadecimal floats, so two different values never share an entry).
std::string frame_key(const std::string& key, const std::optional<scene::CropRect>& rect,
                      std::optional<double> horizon, int side) {
  std::string out = key + "/frame/" + std::to_string(side);
  char num[40];
  if (rect)
    for (double v : *rect) std::snprintf(num, sizeof num, "/%a", v), out += num;
  if (horizon) std::snprintf(num, sizeof num, "/h%a", *horizon), out += num;
  return out;
}

}  // namespace

Jpeg PreviewEngine::frame_jpeg(const fs::path& photo, const std::optional<scene::CropRect>& rect,
                               std::optional<double> horizon, int side) {
  side = clamp_side(side);
  const std::string key = frame_key(photo.string(), rect, horizon, side);
  {
    std::lock_guard guard(maps_);
    if (auto it = frames_.find(key); it != frames_.end()) return *it->second;
  }
  Image image = camera_array(photo.string());
  if (horizon && *horizon != 0) image = scene::rotate_level(image, *horizon);
  Image8 px = develop::quantise(image);
  // Drawn at the size shown, so the gold outline keeps its 3 px on screen.
  if (std::max(px.width(), px.height()) > side)
    px = develop::fit_within(px, side, develop::Filter::lanczos);
  if (rect && (*rect)[2] > 0 && (*rect)[3] > 0) draw_frame(px, *rect);
  auto jpeg = std::make_shared<const Jpeg>(develop::encode_jpeg(px, QUALITY, std::nullopt));
  ++frames_drawn_;
  std::lock_guard guard(maps_);
  // A few frames per photo at most (one per framing and size asked): bounded like the others.
  if (frames_.size() > 4 * MAX_CACHE) frames_.clear();
  frames_[key] = jpeg;
  return *jpeg;
}

PreviewCounters PreviewEngine::counters() const {
  return {decodes_.load(),    camera_renditions_.load(), detections_.load(),
          levellings_.load(), frames_drawn_.load(),      framings_.load()};
}

std::size_t PreviewEngine::cached_photos() const {
  std::lock_guard guard(maps_);
  return decoded_.size();
}

nlohmann::ordered_json metrics_json(const Metrics& metrics) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : metrics.entries()) {
    if (const auto* d = std::get_if<double>(&value))
      out[key] = *d;
    else if (const auto* b = std::get_if<bool>(&value))
      out[key] = *b ? 1.0 : 0.0;
    else if (const auto* list = std::get_if<std::vector<double>>(&value))
      out[key] = *list;
    else
      out[key] = std::get<std::string>(value);
  }
  return out;
}

nlohmann::ordered_json tuning_defaults() {
  const DevelopOptions d;
  nlohmann::ordered_json j;
  // Set here and not read from the options: the page starts with adjustments off, whatever
  // DevelopOptions says.
  j["adjust_enabled"] = false;
  j["adaptive_tone"] = d.adaptive_tone;
  j["tone_engine"] = d.tone_engine;
  j["subject_exposure"] = d.subject_exposure;
  j["straighten_enabled"] = d.straighten_enabled;
  j["face_wb_enabled"] = d.face_wb_enabled;
  j["warmth"] = d.warmth;
  j["target_median"] = d.target_median;
  j["sigmoid_contrast"] = d.sigmoid_contrast;
  // The page works in stops while the options hold a linear factor: a max_gain of 4 is shown as 2.
  j["max_gain_ev"] = develop::round_to(std::log2(d.max_gain), 1);
  j["contrast"] = d.contrast;
  j["clarity"] = d.clarity;
  j["highlight_rolloff"] = d.highlight_rolloff;
  j["local_tonemap"] = d.local_tonemap;
  j["vibrance"] = d.vibrance;
  j["saturation"] = d.saturation;
  j["shadow_lift_max"] = d.shadow_lift_max;
  j["hl_recovery"] = d.hl_recovery;
  j["highlight_knee"] = d.highlight_knee;
  j["sharpen"] = d.sharpen;
  j["crop_enabled"] = d.crop_enabled;
  j["crop_margin"] = d.crop_margin;
  j["crop_min_keep"] = d.crop_min_keep;
  j["crop_use_mask"] = d.crop_use_mask;
  j["crop_use_face"] = d.crop_use_face;
  // The page has a switch where the options have an amount, so any positive lead room reads as on.
  j["crop_lead"] = d.crop_lead_room > 0;
  j["crop_prefer_sharp"] = d.crop_prefer_sharp;
  j["crop_sharp_ratio"] = d.crop_sharp_ratio;
  j["blur_check"] = d.blur_check;
  j["blur_threshold"] = d.blur_threshold;
  j["subject_weight"] = d.subject_weight;
  j["face_wb_strength"] = d.face_wb_strength;
  j["straighten_max_deg"] = d.straighten_max_deg;
  j["color_profile"] = d.color_profile ? nlohmann::ordered_json(d.color_profile->string())
                                       : nlohmann::ordered_json(nullptr);
  j["color_profile_strength"] = d.color_profile_strength;
  j["vision_ok"] = scene::vision_available();
  return j;
}

Samples sample_photos(const fs::path& folder, int limit, bool shuffle) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened or read further ends the loop without throwing, leaving the
  // names found so far, possibly none.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || name[0] == '_' || !develop::is_image(it->path()))
      continue;
    // A separate error code, so that one unreadable entry is skipped and does not end the listing.
    std::error_code st;
    if (!fs::is_regular_file(it->path(), st)) continue;
    names.push_back(name);
  }
  // Directory order is unspecified; sorting makes the evenly spaced pick the same on each call for
  // an unchanged folder.
  std::sort(names.begin(), names.end());
  Samples out{{}, names.size()};
  const auto total = names.size();
  if (limit <= 0 || total <= static_cast<std::size_t>(limit)) {
    out.names = std::move(names);
    return out;
  }
  const auto n = static_cast<std::size_t>(limit);
  if (shuffle) {
    std::vector<std::string> picked;
    std::sample(names.begin(), names.end(), std::back_inserter(picked), n,
                std::mt19937(std::random_device{}()));
    std::sort(picked.begin(), picked.end());
    out.names = std::move(picked);
    return out;
  }
  std::set<std::size_t> indices;
  // Integer spacing from first to last: 11 photos with a limit of 4 give indices 0, 3, 6 and 10. A
  // limit of 1 takes the first photo and avoids dividing by zero. As n is below total here, the
  // indices are all different.
  for (std::size_t i = 0; i < n; ++i) indices.insert(n == 1 ? 0 : i * (total - 1) / (n - 1));
  for (auto i : indices) out.names.push_back(names[i]);
  return out;
}

}  // namespace trevane::preview
