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

// X(name, C++ type, default)
#define TREVANE_DEVELOP_OPTION_FIELDS(X)       \
  X(adjust_enabled, bool, true)                \
  X(adaptive_tone, bool, true)                 \
  X(tone_engine, std::string, "sigmoid")       \
  X(sigmoid_contrast, double, 1.65)            \
  X(target_median, double, 0.38)               \
  X(min_gain, double, 0.5)                     \
  X(max_gain, double, 4.0)                     \
  X(highlight_knee, double, 0.85)              \
  X(hl_ceiling, double, 0.85)                  \
  X(hl_protect_pct, double, 94.0)              \
  X(hl_recovery, double, 0.25)                 \
  X(subject_exposure, bool, false)             \
  X(subject_weight, double, 0.7)               \
  X(face_wb_enabled, bool, false)              \
  X(face_wb_strength, double, 0.6)             \
  X(warmth, double, 0.0)                       \
  X(black_percentile, double, 0.3)             \
  X(white_percentile, double, 99.7)            \
  X(max_black, double, 0.06)                   \
  X(min_white, double, 0.94)                   \
  X(shadow_lift_max, double, 0.5)              \
  X(contrast, double, 0.14)                    \
  X(vibrance, double, 0.0)                     \
  X(saturation, double, 1.08)                  \
  X(clarity, double, 0.07)                     \
  X(highlight_rolloff, double, 0.0)            \
  X(local_tonemap, double, 0.8)                \
  X(ca_auto, bool, true)                       \
  X(defringe, double, 0.5)                     \
  X(crop_enabled, bool, true)                  \
  X(crop_margin, double, 0.13)                 \
  X(crop_min_keep, double, 0.56)               \
  X(crop_lead_room, double, 0.1)               \
  X(crop_use_mask, bool, true)                 \
  X(crop_use_face, bool, true)                 \
  X(crop_prefer_sharp, bool, true)             \
  X(crop_sharp_ratio, double, 0.25)            \
  X(straighten_enabled, bool, true)            \
  X(straighten_max_deg, double, 6.0)           \
  X(blur_check, bool, true)                    \
  X(blur_threshold, double, 1.2)               \
  X(lut_path, OptionalPath, std::nullopt)      \
  X(lut_strength, double, 1.0)                 \
  X(color_profile, OptionalPath, std::nullopt) \
  X(color_profile_strength, double, 1.0)       \
  X(max_side, int, 3000)                       \
  X(jpeg_quality, int, 90)                     \
  X(sharpen, bool, true)                       \
  X(full_resolution, bool, false)

struct DevelopOptions {
#define TREVANE_DECLARE_FIELD(name, type, def) type name = def;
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
void write_settings(const std::filesystem::path& file, const DevelopOptions& options);
// Parse errors propagate (nlohmann::json::parse_error) so callers can decide what they mean.
DevelopOptions read_settings(const std::filesystem::path& file);

}  // namespace trevane::develop
