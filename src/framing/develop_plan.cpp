// The develop plan's steps in their one order. Only the decisions live here; each step's work is
// the develop engine's or the scene analysis', and whether a step runs again or comes from memory
// is the PlanCache's.
#include "framing/develop_plan.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "develop/huge_pages.hpp"
#include "develop/image_io.hpp"
#include "develop/numbers.hpp"
#include "develop/parallel.hpp"
#include "develop/pipeline.hpp"
#include "develop/resample.hpp"
#include "scene/detectors.hpp"
#include "scene/quality.hpp"
#include "scene/straighten.hpp"

namespace trevane::framing {

namespace {

using Clock = std::chrono::steady_clock;

const Plane* mask_of(const scene::Scene& sc) {
  return sc.mask ? &*sc.mask : nullptr;
}

SceneRef detect(const Image& img, const scene::DetectNeeds& needs) {
  return std::make_shared<const scene::Scene>(scene::detect_scene(img, needs));
}

PlanLevel turn(const PlanPhoto& photo, const SceneRef& first, double max_deg) {
  PlanLevel out{photo.analysis, first, std::nullopt, std::nullopt};
  if (auto turned = level_horizon(*photo.analysis, *first, max_deg)) {
    out.analysis = std::make_shared<const Image>(std::move(turned->image));
    out.scene = std::make_shared<const scene::Scene>(std::move(turned->scene));
    out.angle = turned->angle;
    out.exact_angle = first->horizon_deg;
  }
  return out;
}

// Measured on the levelled analysis copy, which both the agent and the preview hold, so they
// prefer the same runners.
SceneRef with_person_sharpness(const PlanLevel& level) {
  const scene::Scene& sc = *level.scene;
  auto scored = std::make_shared<scene::Scene>(
      scene::Scene{sc.people, sc.faces, sc.mask ? std::optional(sc.mask->clone()) : std::nullopt,
                   sc.poses, sc.horizon_deg, std::nullopt});
  scored->person_sharpness = scene::per_person_sharpness(*level.analysis, sc.people, mask_of(sc));
  return scored;
}

// The kept frame as floats at the working size, from the 8-bit picture: reduced as it converts,
// to the bit what fit_max_side gives of its float copy.
Image working_floats(const develop::Image8& kept, int working_side) {
  if (working_side > 0 && std::max(kept.width(), kept.height()) > working_side)
    return develop::upright_float_within(kept, 1, working_side);
  return develop::to_float(kept);
}

// The kept rectangle of the 8-bit picture as floats at the working size, its rows read where they
// lie in the picture and reduced as they come, so the rectangle is never copied: to the bit what
// working_floats gives of its cut. The picture goes before the reduction's last rows are done.
Image kept_floats(develop::Image8 picture, const std::optional<scene::CropRect>& rect,
                  int working_side) {
  const scene::PixelSpan s = rect ? scene::pixel_span(picture.width(), picture.height(), *rect)
                                  : scene::PixelSpan{0, 0, picture.width(), picture.height()};
  const int w = s.x1 - s.x0, h = s.y1 - s.y0;
  std::unique_ptr<develop::StreamedFit> stream;
  if (working_side > 0 && std::max(w, h) > working_side)
    stream = develop::StreamedFit::make(w, h, {}, working_side);
  if (!stream) {
    if (rect) picture = scene::apply_rect(picture, *rect);
    return working_floats(picture, working_side);
  }
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 3;
  for (int y = s.y0; y < s.y1; ++y) {
    std::memcpy(stream->next_row(), picture.row(y) + static_cast<std::size_t>(s.x0) * 3, row_bytes);
    stream->push_next();
  }
  picture = develop::Image8();
  return stream->finish();
}

// An unturned flat photo: scored and cut as bytes, the same measures the float picture gives.
std::shared_ptr<const PlanFrame> cut_bytes(PlanPhoto& photo, const SceneRef& sc,
                                           const DevelopOptions& options, const PlanRun& run) {
  auto out = std::make_shared<PlanFrame>();
  out->scene = sc;
  develop::Image8 picture = std::move(*photo.full8);
  photo.full8.reset();
  if (run.score_blur && options.blur_check)
    out->sharpness = scene::sharpness_score(picture, sc->people, mask_of(*sc));
  develop::release_free_pages();
  out->framed = frame_subjects(*sc, options, &out->metrics, photo.long_side);
  out->framed.image = kept_floats(std::move(picture), out->framed.crop_rect, run.working_side);
  develop::release_free_pages();
  return out;
}

std::shared_ptr<const PlanFrame> cut(PlanCache& cache, PlanPhoto& photo, const PlanLevel& level,
                                     const DevelopOptions& options, const PlanRun& run) {
  if (photo.full8 && level.scene && !level.exact_angle)
    return cut_bytes(photo, level.scene, options, run);
  auto out = std::make_shared<PlanFrame>();
  out->scene = level.scene;
  Image picture = cache.picture(photo, level, options.adjust_enabled);
  if (level.scene) {
    // The blur score reads the levelled frame before any crop, at the size it was decoded.
    if (run.score_blur && options.blur_check)
      out->sharpness = scene::sharpness_score(picture, level.scene->people, mask_of(*level.scene));
    out->framed =
        crop_to_subjects(std::move(picture), *level.scene, options, &out->metrics, photo.long_side);
  } else {
    out->framed.image = std::move(picture);
  }
  // The corrections measure the photo on what they are given and the mask is scaled where it is
  // read, so the reduction only spares pixels nobody will see.
  out->framed.image = develop::fit_max_side(std::move(out->framed.image), run.working_side);
  return out;
}

// The frame as the corrections will change it: taken over when nobody else holds it (a plan
// without cache), copied from a cached one.
Framed own(std::shared_ptr<const PlanFrame> kept) {
  if (kept.use_count() == 1) return std::move(const_cast<PlanFrame&>(*kept).framed);
  const Framed& f = kept->framed;
  return {f.image.clone(), f.people, f.faces,
          f.mask ? std::optional(f.mask->clone()) : std::nullopt, f.crop_rect};
}

}  // namespace

namespace {

const float* row_floats(const Image& img, int y, std::vector<float>&) {
  return img.row(y);
}
const float* row_floats(const develop::Image8& img, int y, std::vector<float>& scratch) {
  scratch.resize(static_cast<std::size_t>(img.width()) * 3);
  develop::float_values(img.row(y), scratch.data(), scratch.size());
  return scratch.data();
}

template <class Pixels>
Image blocks_of(const Pixels& img, int step) {
  const int w = (img.width() + step - 1) / step, h = (img.height() + step - 1) / step;
  Image out(w, h);
  // Each output row sums its block of source rows into one row of sums, column block by column
  // block, so the source is read once, in order.
  develop::parallel_rows(h, img.width() * step, [&](int first, int last) {
    std::vector<float> sums(static_cast<std::size_t>(w) * 3), scratch;
    for (int y = first; y < last; ++y) {
      std::fill(sums.begin(), sums.end(), 0.0f);
      const int y0 = y * step, y1 = std::min(img.height(), y0 + step);
      for (int sy = y0; sy < y1; ++sy) {
        const float* src = row_floats(img, sy, scratch);
        for (int x = 0; x < w; ++x) {
          const int x1 = std::min(img.width(), (x + 1) * step);
          float r = 0, g = 0, b = 0;
          for (int sx = x * step; sx < x1; ++sx) {
            r += src[3 * sx], g += src[3 * sx + 1], b += src[3 * sx + 2];
          }
          float* s = &sums[static_cast<std::size_t>(x) * 3];
          s[0] += r, s[1] += g, s[2] += b;
        }
      }
      float* dst = out.row(y);
      for (int x = 0; x < w; ++x) {
        const int cols = std::min(img.width(), (x + 1) * step) - x * step;
        const float inv = 1.0f / static_cast<float>(cols * (y1 - y0));
        for (int c = 0; c < 3; ++c)
          dst[3 * x + c] = sums[static_cast<std::size_t>(x) * 3 + c] * inv;
      }
    }
  });
  return out;
}

int block_step(int width, int height, int side) {
  const int longer = std::max(width, height);
  return std::max(1, (longer + side - 1) / side);
}

}  // namespace

Image reduce_by_blocks(const Image& img, int side) {
  const int step = block_step(img.width(), img.height(), side);
  return step == 1 ? img.clone() : blocks_of(img, step);
}

Image reduce_by_blocks(const develop::Image8& img, int side) {
  const int step = block_step(img.width(), img.height(), side);
  return step == 1 ? develop::to_float(img) : blocks_of(img, step);
}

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

Image PlanCache::picture(PlanPhoto& photo, const PlanLevel& level, bool adjust) {
  (void)adjust;
  Image img = photo.full    ? std::move(*photo.full)
              : photo.full8 ? develop::to_float(*photo.full8)
                            : photo.analysis->clone();
  photo.full.reset();
  photo.full8.reset();
  if (level.exact_angle) img = scene::rotate_level(img, *level.exact_angle);
  return img;
}

PlanPhoto load_plan_photo(const std::filesystem::path& src, const DevelopOptions& options,
                          bool keep_full, int max_side) {
  const bool analysed = wants_scene(options);
  // A whole flat photo comes as its bytes: the analysis copy is made of them and the float
  // picture, when one is needed at all, only of the part the crop keeps.
  const bool reduced = !analysed && keep_full;
  develop::Loaded loaded =
      develop::load_image(src, options, reduced ? max_side : 0,
                          reduced ? develop::Keep::floats_only : develop::Keep::pixels8_only);
  PlanPhoto photo;
  photo.bv = develop::exif_bv(loaded.exif);
  photo.exif = std::move(loaded.exif);
  photo.source = loaded.source;
  photo.colour_warning = std::move(loaded.colour_warning);
  photo.exif_warning = std::move(loaded.exif_warning);
  if (loaded.image.empty() && loaded.pixels8) {
    const develop::Image8& px = *loaded.pixels8;
    photo.long_side = std::max(px.width(), px.height());
    photo.analysis = std::make_shared<const Image>(reduce_by_blocks(px));
    if (keep_full) photo.full8 = std::move(loaded.pixels8);
    return photo;
  }
  loaded.pixels8.reset();
  photo.long_side = std::max(loaded.image.width(), loaded.image.height());
  if (analysed || !keep_full)
    photo.analysis = std::make_shared<const Image>(reduce_by_blocks(loaded.image));
  if (keep_full) photo.full = std::move(loaded.image);
  return photo;
}

PlanResult run_develop_plan(const std::filesystem::path& src, const DevelopOptions& options,
                            PlanCache& cache, const PlanRun& run) {
  develop::check_supported(options);
  PlanResult result;
  const bool analysed = wants_scene(options);
  // The networks are loaded before the photo is decoded: what they keep for good then lies beneath
  // the photo's buffers, and the working memory a detection lets go stays one free stretch that
  // the cut's buffers can take.
  if (analysed) scene::detector_models();
  const auto load_start = Clock::now();
  PlanPhoto photo =
      cache.photo([&] { return load_plan_photo(src, options, true, run.working_side); });
  result.load_s = std::chrono::duration<double>(Clock::now() - load_start).count();
  result.colour_warning = photo.colour_warning;
  result.exif_warning = photo.exif_warning;

  PlanLevel level{photo.analysis, nullptr, std::nullopt, std::nullopt};
  if (analysed) {
    level.scene = cache.scene([&] { return detect(*photo.analysis, run.needs); });
    if (options.straighten_enabled) {
      const SceneRef first = level.scene;
      level = cache.level(options.straighten_max_deg,
                          [&] { return turn(photo, first, options.straighten_max_deg); });
    }
    if (wants_person_sharpness(*level.scene, options) && !level.scene->person_sharpness)
      level.scene = cache.scored(level.scene, [&] { return with_person_sharpness(level); });
  }

  // A picture kept as bytes is cut without the analysis copies, whose memory goes first.
  if (photo.full8 && level.scene && !level.exact_angle) {
    photo.analysis.reset();
    level.analysis.reset();
  }
  const FrameAsk ask{level.scene.get(), options.adjust_enabled, level.angle, run.working_side};
  std::shared_ptr<const PlanFrame> kept =
      cache.frame(ask, options, [&] { return cut(cache, photo, level, options, run); });
  result.horizon = level.angle;
  result.crop_rect = kept->framed.crop_rect;
  if (kept->sharpness) {
    result.sharpness = develop::round_to(*kept->sharpness, 2);
    result.blurry = *kept->sharpness < options.blur_threshold;
  }
  if (run.metrics) {
    if (level.angle) run.metrics->set("horizon", *level.angle);
    for (const auto& [name, value] : kept->metrics.entries()) run.metrics->set(name, value);
  }
  Framed framed = own(std::move(kept));
  // The analysis copies have served: their memory goes before the corrections take theirs.
  photo.analysis.reset();
  level.analysis.reset();

  develop::SceneHints hints;
  if (analysed) {
    hints.subject_boxes = &framed.people;
    hints.face_boxes = &framed.faces;
    hints.subject_mask = framed.mask ? &*framed.mask : nullptr;
  }
  hints.scene_bv = photo.bv;
  hints.source = photo.source;
  develop::Image8 out =
      develop::auto_develop8(std::move(framed.image), options, run.metrics, hints);
  if (run.dest)
    develop::export_jpeg(std::move(out), *run.dest, options, photo.exif);
  else if (run.bytes)
    *run.bytes = develop::export_jpeg_bytes(std::move(out), options, std::nullopt);
  return result;
}

}  // namespace trevane::framing
