// The order of the corrections and what each receives is fixed here and nowhere else, so the
// agent and the preview develop a photo identically.
#include "develop/pipeline.hpp"

#include <algorithm>
#include <cmath>

#include "develop/adaptive_tone.hpp"
#include "develop/colour.hpp"
#include "develop/colour_management.hpp"
#include "develop/exposure.hpp"
#include "develop/fast_math.hpp"
#include "develop/filters.hpp"
#include "develop/image_io.hpp"
#include "develop/lens.hpp"
#include "develop/local_tone.hpp"
#include "develop/lut.hpp"
#include "develop/numbers.hpp"
#include "develop/parallel.hpp"
#include "develop/profile.hpp"
#include "develop/resample.hpp"
#include "develop/scene_key.hpp"
#include "develop/sigmoid.hpp"

namespace trevane::develop {

namespace {

// The clamp below, in a loop of its own with unaliased pointers, which GCC vectorises (inside
// sharpen_luma every store might change the planes' pointers).
TREVANE_SIMD_CLONES void keep_clipped_out(std::uint8_t* __restrict y,
                                          const std::uint8_t* __restrict base, std::size_t n) {
  // In bytes throughout, which GCC keeps in byte lanes, 32 a vector (widened to int, it took 8).
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t hi = std::max<std::uint8_t>(base[i], 247);
    const std::uint8_t lo = std::min<std::uint8_t>(base[i], 8);
    y[i] = std::max(std::min(y[i], hi), lo);
  }
}

// Clarity and sharpening work on luma only; the clamp keeps them from pushing a pixel into
// clipped white or black that it did not already reach.
Image8 sharpen_luma(Image8 img, const DevelopOptions& options) {
  const Plane8 y0 = jfif_luma(img);
  const bool clarity = options.clarity > 0.001;
  // Each mask gives a plane of its own, so the luma before them stays for the clamp.
  if (!clarity && !options.sharpen) return with_jfif_luma(std::move(img), y0);
  Plane8 y;
  if (clarity) {
    const int percent = static_cast<int>(std::nearbyint(options.clarity * 80.0));
    y = unsharp_mask(y0, 28.0f, percent, 1);
  }
  if (options.sharpen) y = unsharp_mask(clarity ? y : y0, 1.2f, 55, 2);
  keep_clipped_out(y.data(), y0.data(), y0.size());
  return with_jfif_luma(std::move(img), y);
}

// Saturation and the highlight chroma boost push a bright colour's largest channel past white
// even though its luma is under it: such a pixel is taken back into gamut along its own hue,
// towards its luma, just under white, instead of being clipped into a new flat patch (a bright
// scene kept bright has many of them). Only a pixel whose luma itself reaches white clips.
void into_gamut(float* px, std::size_t n) {
  constexpr float TOP = 254.0f / 255.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float* p = px + 3 * i;
    const float mx = std::max({p[0], p[1], p[2]});
    const float l = luma_of(p[0], p[1], p[2]);
    if (mx > TOP && l < TOP) {
      const float k = (TOP - l) / (mx - l);
      for (int c = 0; c < 3; ++c) p[c] = l + (p[c] - l) * k;
    }
    for (int c = 0; c < 3; ++c) p[c] = std::clamp(p[c], 0.0f, 1.0f);
  }
}

// False when corrections are off, because auto_develop then returns before it picks an engine. The
// comparison is exact: "Sigmoid" or an empty text selects the adaptive engine.
bool uses_adaptive_engine(const DevelopOptions& o) {
  return o.adjust_enabled && o.tone_engine != "sigmoid";
}

// The key shift of the photo as the tone engine receives it: from its shape only, so that the
// same scene exposed differently is taken to the same place.
KeyEstimate scene_key(const Image& img, const SceneHints& hints, Metrics& m) {
  static const std::vector<Box> none;
  const KeyEstimate key =
      estimate_scene_key(img, hints.subject_boxes ? *hints.subject_boxes : none);
  m.set("tone_key_ev", round_to(key.shift_ev, 2));
  return key;
}

// With `out8`, each row is also quantised into it as the last pass leaves it.
Image sigmoid_engine(Image img, const DevelopOptions& o, Metrics& m, const SceneHints& hints,
                     Image8* out8 = nullptr) {
  // The tone engine's output is already within [0, 1]; the clip before each later step is
  // implicit there and explicit after steps that may overshoot. The tone, the warmth and the
  // saturation go pixel by pixel, so each row takes all three while it is in the cache.
  const double key_ev = scene_key(img, hints, m).shift_ev;
  const SigmoidTone tone = plan_sigmoid_tone(img, o, m, hints.scene_bv, hints.source, key_ev);
  const auto warmth = warmth_gains(o.warmth);
  const double saturation = sigmoid_saturation_for(o.saturation, hints.source);
  const RowStep pixelwise = [&](float* row, int width) {
    const auto n = static_cast<std::size_t>(width);
    tone(row, n);
    if (warmth) multiply_channels(row, n, *warmth);
    // A JPEG darkened with its white held keeps highlights near white that the saturation
    // would otherwise clip.
    if (tone.keep != 0.0f)
      saturate_into_gamut(row, n, saturation);
    else
      saturate_within_range(row, n, saturation);
  };
  const float* first = img.data();
  return defringe_between(std::move(img), o.defringe, pixelwise, [=](float* row, int width) {
    const std::size_t n = 3 * static_cast<std::size_t>(width);
    clip_values(row, n);
    if (out8) quantise_values(row, out8->data() + (row - first), n);
  });
}

Image adaptive_engine(Image img, const DevelopOptions& o, Metrics& m, const SceneHints& hints) {
  static const std::vector<Box> none;
  const std::vector<Box>& people = hints.subject_boxes ? *hints.subject_boxes : none;
  const std::vector<Box>& faces = hints.face_boxes ? *hints.face_boxes : none;
  const bool metered = o.subject_exposure && !people.empty();
  auto subject = [&](const Image& current) -> std::optional<std::vector<float>> {
    if (!metered) return std::nullopt;
    return subject_luma(luma(current), people);
  };

  img = apply_warmth(std::move(img), o.warmth);
  // The key moves the exposure's target as it moves the curve's, in encoded values, unless the
  // runners are what the exposure is for: when the photographer asked to meter on them, or when
  // they stand backlit, well under the bright frame (the subject metering can then lift them).
  const KeyEstimate key = scene_key(img, hints, m);
  const double key_ev = key.shift_ev;
  DevelopOptions keyed = o;
  // A bright scene's highlights are the scene itself (snow, sand, a white wall): the exposure's
  // cap that holds a normal photo's 94th percentile at `hl_ceiling` would grey them, so it moves
  // with the key too, up to 0.95; the cap on the 98th percentile still keeps them from clipping.
  // A bright camera JPEG is not brought under the median its camera gave it: its gain floor
  // rises towards 1 with the hold (new clipping cannot come of a gain of 1 on such a photo).
  const double hold =
      !metered && key.subject_gap_ev < 0.7 && hints.source == Source::display_referred
          ? camera_median_hold(key_ev, key.clipped_share)
          : 0.0;
  if (!metered && key.subject_gap_ev < 0.7) {
    keyed.target_median = keyed_level(o.target_median, key_ev, 0.9);
    if (key_ev > 0.0 && o.hl_ceiling < 0.999)
      keyed.hl_ceiling = keyed_level(o.hl_ceiling, key_ev, 0.95);
    if (o.min_gain < 1.0) keyed.min_gain = o.min_gain + hold * (1.0 - o.min_gain);
  }
  img = auto_exposure(std::move(img), keyed, m, subject(img));
  if (o.adaptive_tone) {
    img = adaptive_tone(std::move(img), m, people, faces, hints.scene_bv, hints.subject_mask,
                        key_ev, hold);
  } else {
    img = clipped(auto_levels(std::move(img), o, m));
    img = recover_highlights(std::move(img), o, m);
    img = auto_shadow_lift(std::move(img), o, m, subject(img));
    img = s_curve(std::move(img), o.contrast);
  }
  img = vibrance(std::move(img), o.vibrance);
  img = apply_saturation(std::move(img), o.saturation);
  img = highlight_rolloff(std::move(img), o.highlight_rolloff, m);
  // After the adaptive curve the highlights are already shaped: only their detail is restored.
  // Each row is brought into gamut as soon as the local tone mapping has written it.
  img = local_tonemap_highlights(std::move(img), o.local_tonemap, m, o.adaptive_tone, into_gamut);
  img = defringe(std::move(img), o.defringe);
  if (o.color_profile)
    img =
        apply_color_profile(clipped(std::move(img)), *o.color_profile, o.color_profile_strength, m);
  return clipped(std::move(img));
}

}  // namespace

// Loads the profile and drops the result: an unusable file throws here, and a good one stays in
// the cache of load_colour_profile for the photos that follow. With the sigmoid engine or with
// corrections off, a broken profile goes unnoticed because nothing would read it.
void check_supported(const DevelopOptions& options) {
  if (uses_adaptive_engine(options) && options.color_profile)
    load_colour_profile(*options.color_profile);
}

namespace {

// The corrections either engine starts from: the lens's, then the faces' white balance.
Image lens_and_balance(Image img, const DevelopOptions& options, Metrics& m,
                       const SceneHints& hints) {
  if (options.ca_auto) img = auto_ca_correct(std::move(img), &m);
  static const std::vector<Box> no_boxes;
  return face_white_balance(std::move(img), hints.face_boxes ? *hints.face_boxes : no_boxes,
                            options, m);
}

}  // namespace

Image auto_develop(Image img, const DevelopOptions& options, Metrics* metrics,
                   const SceneHints& hints) {
  Metrics scratch;
  Metrics& m = metrics ? *metrics : scratch;
  if (!options.adjust_enabled) {
    m.set("gain", 1.0);
    m.set("shadow_lift", 0.0);
    return clip01(img);
  }
  img = lens_and_balance(std::move(img), options, m, hints);
  if (uses_adaptive_engine(options)) return adaptive_engine(std::move(img), options, m, hints);
  return sigmoid_engine(std::move(img), options, m, hints);
}

Image8 auto_develop8(Image img, const DevelopOptions& options, Metrics* metrics,
                     const SceneHints& hints) {
  if (!options.adjust_enabled || uses_adaptive_engine(options))
    return quantise(auto_develop(std::move(img), options, metrics, hints));
  Metrics scratch;
  Metrics& m = metrics ? *metrics : scratch;
  img = lens_and_balance(std::move(img), options, m, hints);
  Image8 px(img.width(), img.height(), uninitialised);
  sigmoid_engine(std::move(img), options, m, hints, &px);
  return px;
}

Image8 export_pixels(Image img, const DevelopOptions& options) {
  Image8 px = quantise(img);
  img = Image();
  return export_pixels(std::move(px), options);
}

Image8 export_pixels(Image8 px, const DevelopOptions& options) {
  if (options.lut_path) px = apply_lut(px, *load_lut(*options.lut_path), options.lut_strength);
  // fit_within copies a photo that already fits; here it would be the only copy made.
  if (options.max_side > 0 && std::max(px.width(), px.height()) > options.max_side)
    px = fit_within(px, options.max_side, Filter::lanczos);
  if (options.clarity > 0.001 || options.sharpen) px = sharpen_luma(std::move(px), options);
  return px;
}

std::vector<std::uint8_t> export_jpeg_bytes(Image img, const DevelopOptions& options,
                                            const std::optional<ExifBlock>& exif) {
  return export_jpeg_bytes(quantise(img), options, exif);
}

std::vector<std::uint8_t> export_jpeg_bytes(Image8 in, const DevelopOptions& options,
                                            const std::optional<ExifBlock>& exif) {
  const Image8 px = export_pixels(std::move(in), options);
  // Every decoder converts to sRGB, so every photo leaves tagged as such, by its profile and by
  // the EXIF's ColorSpace: a source without EXIF gets a block of its own that says so.
  std::optional<ExifBlock> block = exif ? *exif : srgb_exif();
  if (block->empty())
    block.reset();
  else
    block = update_exif_size(*block, px.width(), px.height());
  return encode_jpeg(px, options.jpeg_quality, block, srgb_icc_profile());
}

void export_jpeg(Image img, const std::filesystem::path& dest, const DevelopOptions& options,
                 const std::optional<ExifBlock>& exif) {
  write_file_atomic(dest, export_jpeg_bytes(std::move(img), options, exif));
}

void export_jpeg(Image8 px, const std::filesystem::path& dest, const DevelopOptions& options,
                 const std::optional<ExifBlock>& exif) {
  write_file_atomic(dest, export_jpeg_bytes(std::move(px), options, exif));
}

bool extract_camera_jpeg(const std::filesystem::path& src, const std::filesystem::path& dest,
                         int side) {
  try {
    const auto bytes = raw_embedded_jpeg(src);
    // A RAW file without an embedded JPEG is an ordinary outcome and leaves dest unwritten.
    if (!bytes) return false;
    Decoded8 d = decode_jpeg(*bytes);
    // The rotation is baked into the pixels because the output carries no EXIF to describe it. A
    // missing block counts as 1, upright.
    Image8 px = apply_orientation(std::move(d.image), d.exif ? exif_orientation(*d.exif) : 1);
    px = fit_within(px, side, Filter::lanczos);
    write_file_atomic(dest, encode_jpeg(px, 88, std::nullopt));
    return true;
  } catch (...) {
    // Unreadable source, broken JPEG and failed write all end here, so the caller cannot tell them
    // apart from a missing preview.
    return false;
  }
}

}  // namespace trevane::develop
