// DevelopOptions: the photographer's development settings, one record per run or per preview
// request. The 49 fields are declared once, in TREVANE_DEVELOP_OPTION_FIELDS; the struct, the
// dictionary form and the settings file are all derived from that table, in its order.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace trevane::develop {

using OptionalPath = std::optional<std::filesystem::path>;

// X(name, C++ type, default, description). The description says who reads the field, then its
// unit or range and meaning. Readers: [sigmoid] and [adaptive] the two tone engines of
// auto_develop ([both]: either engine; "tone curve off": only with adaptive_tone false),
// [auto_develop] the engine choice, [all] every correction, [develop_file] framing and scene
// analysis, [crop] the subject-aware crop, [export] the JPEG export, [load] the RAW decoder.
// clang-format off
#define TREVANE_DEVELOP_OPTION_FIELDS(X)                                                 \
  X(adjust_enabled, bool, true,                                                          \
    "[all] master switch; off: RAW from the camera's JPEG, auto_develop only clips")     \
  X(adaptive_tone, bool, true,                                                           \
    "[adaptive] tone curve instead of levels..S-curve; local tone map detail-only")      \
  X(tone_engine, std::string, "sigmoid",                                                 \
    "[auto_develop] \"sigmoid\": sigmoid engine; any other text: adaptive engine")     \
  X(sigmoid_contrast, double, 1.65,                                                      \
    "[sigmoid] film curve contrast, about 1 to 2 (cached to 3 decimals)")                \
  X(target_median, double, 0.38,                                                         \
    "[both] aimed median luma 0-1; sigmoid scales its own target by it / 0.38")          \
  X(min_gain, double, 0.5,                                                               \
    "[adaptive] auto exposure: lowest linear gain")                                      \
  X(max_gain, double, 4.0,                                                               \
    "[adaptive] auto exposure: highest linear gain")                                     \
  X(highlight_knee, double, 0.85,                                                        \
    "[adaptive, tone curve off] exposure knee: level 0-1 where roll-off starts")         \
  X(hl_ceiling, double, 0.85,                                                            \
    "[adaptive] exposure: level 0-1 the protected percentile stays under; >= 0.999 off") \
  X(hl_protect_pct, double, 94.0,                                                        \
    "[adaptive] exposure: luma percentile 0-100 held under hl_ceiling")                  \
  X(hl_recovery, double, 0.25,                                                           \
    "[adaptive, tone curve off] highlight recovery: largest dose 0-1")                   \
  X(subject_exposure, bool, false,                                                       \
    "[adaptive] meter exposure partly on the people (develop_file then detects them)")   \
  X(subject_weight, double, 0.7,                                                         \
    "[adaptive] exposure: weight 0-1 of the people's median against the frame's")        \
  X(face_wb_enabled, bool, false,                                                        \
    "[both] white balance on the skin of the largest face")                              \
  X(face_wb_strength, double, 0.6,                                                       \
    "[both] face white balance: exponent 0-1 on the skin gains")                         \
  X(warmth, double, 0.0,                                                                 \
    "[both] warm (+) or cool (-) preference, -1 to 1")                                   \
  X(black_percentile, double, 0.3,                                                       \
    "[adaptive, tone curve off] levels: luma percentile 0-100 taken as black")           \
  X(white_percentile, double, 99.7,                                                      \
    "[adaptive, tone curve off] levels: luma percentile 0-100 taken as white")           \
  X(max_black, double, 0.06,                                                             \
    "[adaptive, tone curve off] levels: highest black point 0-1")                        \
  X(min_white, double, 0.94,                                                             \
    "[adaptive, tone curve off] levels: lowest white point 0-1")                         \
  X(shadow_lift_max, double, 0.5,                                                        \
    "[adaptive, tone curve off] shadow lift: largest dose 0-1")                          \
  X(contrast, double, 0.14,                                                              \
    "[adaptive, tone curve off] S-curve blend 0-1")                                      \
  X(vibrance, double, 0.0,                                                               \
    "[adaptive] boost of dull colours, 0-1 (0 or less: off)")                            \
  X(saturation, double, 1.08,                                                            \
    "[both] saturation factor around luma (1: neutral)")                                 \
  X(clarity, double, 0.07,                                                               \
    "[export] large-radius luma unsharp mask, percent = clarity x 80")                   \
  X(highlight_rolloff, double, 0.0,                                                      \
    "[adaptive] edge-aware highlight roll-off: largest strength 0-1 (0: off)")           \
  X(local_tonemap, double, 0.8,                                                          \
    "[adaptive] local highlight tone mapping: largest strength 0-1 (0: off)")            \
  X(ca_auto, bool, true,                                                                 \
    "[both] automatic lateral chromatic aberration correction")                          \
  X(defringe, double, 0.5,                                                               \
    "[both] purple and green fringe desaturation, 0-1")                                  \
  X(crop_enabled, bool, true,                                                            \
    "[develop_file] subject-aware crop")                                                 \
  X(crop_margin, double, 0.13,                                                           \
    "[crop] margin around the subjects, fraction of their extent")                       \
  X(crop_min_keep, double, 0.56,                                                         \
    "[crop] smallest kept fraction 0-1 of each side of the frame")                       \
  X(crop_lead_room, double, 0.1,                                                         \
    "[crop] shift towards where the subject faces, fraction of the frame; 0: off")       \
  X(crop_use_mask, bool, true,                                                           \
    "[crop] refine the subjects' extent with the silhouette mask")                       \
  X(crop_use_face, bool, true,                                                           \
    "[crop] place the frame by the main face's eyes")                                    \
  X(crop_prefer_sharp, bool, true,                                                       \
    "[crop] leave out people much blurrier than the sharpest one")                       \
  X(crop_sharp_ratio, double, 0.25,                                                      \
    "[crop] fraction 0-1 of the best sharpness below which a person is left out")        \
  X(straighten_enabled, bool, true,                                                      \
    "[develop_file] level a tilted horizon")                                             \
  X(straighten_max_deg, double, 6.0,                                                     \
    "[develop_file] largest tilt corrected, degrees")                                    \
  X(blur_check, bool, true,                                                              \
    "[develop_file] score the subject's sharpness, flag blurry photos")                  \
  X(blur_threshold, double, 1.2,                                                         \
    "[develop_file] sharpness score below which a photo is flagged blurry")              \
  X(lut_path, OptionalPath, std::nullopt,                                                \
    "[export] 3D LUT (.cube) applied to the 8-bit pixels; absent: none")                 \
  X(lut_strength, double, 1.0,                                                           \
    "[export] LUT blend; 1 or more: the LUT result alone")                               \
  X(color_profile, OptionalPath, std::nullopt,                                           \
    "[adaptive] learned colour profile (.npz), applied last; absent: none")              \
  X(color_profile_strength, double, 1.0,                                                 \
    "[adaptive] colour profile blend 0-1, halved on sunsets")                            \
  X(max_side, int, 3000,                                                                 \
    "[develop_file, export] longest output side in pixels; 0: no limit")                 \
  X(jpeg_quality, int, 90,                                                               \
    "[export] JPEG quality 1-100")                                                       \
  X(sharpen, bool, true,                                                                 \
    "[export] output sharpening")                                                        \
  X(full_resolution, bool, false,                                                        \
    "[load] decode RAW files at full size instead of half size")
// clang-format on

struct DevelopOptions {
// Each table row becomes one member with its default: the max_side row turns into int max_side =
// 3000, and the description is dropped here. A new row therefore adds a member, and the defaulted
// operator== compares it too, in table order. The type stands as a single macro argument, so one
// with a bare comma, such as a two-parameter template, needs an alias like OptionalPath first;
// commas inside a quoted description are harmless. Members compare exactly, so two records whose
// doubles differ in the last bit are unequal, and one holding a NaN is unequal even to itself.
#define TREVANE_DECLARE_FIELD(name, type, def, description) type name = def;
  TREVANE_DEVELOP_OPTION_FIELDS(TREVANE_DECLARE_FIELD)
#undef TREVANE_DECLARE_FIELD

  bool operator==(const DevelopOptions&) const = default;
};

// A settings value that does not fit its field (a text where a number belongs, say).
class OptionsError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

using OptionsDict = nlohmann::ordered_json;

// One member per field in declaration order; paths as text, absent paths as null.
OptionsDict to_dict(const DevelopOptions& options);
// Unknown keys ignored, missing fields defaulted, "" or null paths absent. Numbers are accepted for
// number fields whatever their JSON spelling; any other mismatch raises OptionsError.
DevelopOptions from_dict(const nlohmann::json& dict);

// The settings file text: two-space indent, fields in order, non-ASCII unescaped, shortest
// round-trip numbers, one final line feed; a present lut_path is written absolute and resolved.
std::string settings_text(const DevelopOptions& options);
// Rewrites the file whole through a temporary file of its own (ImageError when it cannot).
void write_settings(const std::filesystem::path& file, const DevelopOptions& options);

// A settings file that is missing, not JSON, not an object, or holds a value that does not fit
// its field; the message names the file and says what to do, in French.
class SettingsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
DevelopOptions read_settings(const std::filesystem::path& file);

}  // namespace trevane::develop
