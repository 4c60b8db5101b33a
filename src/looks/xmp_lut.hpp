// Lightroom / Camera Raw presets (XMP) baked into 3D LUTs. A preset's colour settings are
// per-colour functions, so replaying them on an identity grid gives a table the develop engine
// applies at export; the settings that depend on image content are never baked, and clarity,
// texture, sharpness and dehaze come back as suggestions for our own sliders. The preset's
// profile is not reproduced either: the look sits on top of our own tone rendering.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "looks/cube_file.hpp"
#include "looks/errors.hpp"

namespace trevane::looks {

// Largest preset file read. Real presets weigh a few kB and sidecars with brushed local
// corrections a few hundred; the cap bounds the parser's memory (about 64 bytes per element) on
// a hostile file. Checked before reading.
inline constexpr std::uintmax_t MAX_PRESET_BYTES = 4u << 20;
// Deepest element nesting accepted; real XMP nests about ten levels.
inline constexpr int MAX_PRESET_DEPTH = 256;

// The eight hue bands of the HSL panel, in the order of every per-band array below.
inline constexpr int BAND_COUNT = 8;
inline constexpr const char* BAND_NAMES[BAND_COUNT] = {"Red",  "Orange", "Yellow", "Green",
                                                       "Aqua", "Blue",   "Purple", "Magenta"};
inline constexpr double BAND_CENTRES[BAND_COUNT] = {0, 35, 60, 125, 180, 235, 285, 330};  // degrees

// One point of a tone curve as the preset writes it: input and output levels, 0..255.
struct CurvePoint {
  double x = 0;
  double y = 0;
};
using Curve = std::vector<CurvePoint>;

// The parsed preset. Each number is the Camera Raw setting named beside it (0 when the preset
// does not set it, except cg_blend); hues are in degrees, the others on Lightroom's -100..100 or
// 0..100 scales.
struct Preset {
  std::string name;       // first non-empty item of crs:Name, else the file's stem
  std::string process;    // ProcessVersion, as text
  double vibrance = 0;    // Vibrance
  double saturation = 0;  // Saturation
  // Suggestions only, never baked.
  double clarity = 0;    // Clarity2012
  double texture = 0;    // Texture
  double dehaze = 0;     // Dehaze
  double sharpness = 0;  // Sharpness
  // HueAdjustment<Band>, SaturationAdjustment<Band>, LuminanceAdjustment<Band>.
  std::array<double, BAND_COUNT> hue{}, sat{}, lum{};
  // SplitToning{Shadow,Highlight}{Hue,Saturation}, SplitToningBalance (-100 shadows .. +100).
  double split_sh_hue = 0, split_sh_sat = 0, split_hi_hue = 0, split_hi_sat = 0, split_balance = 0;
  // ColorGrade{Shadow,Midtone,Highlight,Global}{Hue,Sat}.
  double cg_sh_hue = 0, cg_sh_sat = 0, cg_mid_hue = 0, cg_mid_sat = 0, cg_hi_hue = 0, cg_hi_sat = 0,
         cg_global_hue = 0, cg_global_sat = 0;
  double cg_blend = 50;  // ColorGradeBlending, 0..100
  // ToneCurvePV2012 (master), ...Red, ...Green, ...Blue: absent when the preset has none.
  std::optional<Curve> curve, curve_r, curve_g, curve_b;
};

// Parses an XMP preset or sidecar. Throws PresetError (file missing or over MAX_PRESET_BYTES,
// malformed XML, nesting deeper than MAX_PRESET_DEPTH, a setting or curve point that is not a
// finite number). Bytes that are not UTF-8 are replaced, not refused; entities declared in a
// DOCTYPE are never expanded.
Preset parse_xmp(const std::filesystem::path& path);

// A curve sampled into `values` at evenly spaced inputs from x_first to x_last (0..1), by
// monotone cubic Hermite interpolation of its points; outputs clipped to [0, 1].
struct CurveTable {
  double x_first = 0;
  double x_last = 1;
  std::vector<double> values;
};
inline constexpr int CURVE_SAMPLES = 1024;
// Absent when the curve changes nothing: fewer than two points, or every point on the diagonal.
// Points sharing an input level keep the first one.
std::optional<CurveTable> monotone_lut(const Curve& points, int n = CURVE_SAMPLES);
// Piecewise-linear lookup; inputs outside the table take its first or last value.
double apply_curve(const CurveTable& table, double x);

// The preset's colour settings applied to interleaved RGB triples in [0, 1], in double
// precision; results in [0, 1].
std::vector<double> apply_grade(std::span<const double> rgb, const Preset& p);

// The identity grid of size^3 entries in .cube entry order, graded: the table bake_cube writes.
std::vector<double> grade_grid(const Preset& p, int size = CUBE);

// Parses the preset, grades the grid and writes the .cube (titled with the preset's name) to
// out_path atomically. Returns the parsed preset: its name and spatial_suggestions are what the
// caller reports.
Preset bake_cube(const std::filesystem::path& xmp_path, const std::filesystem::path& out_path,
                 int size = CUBE);

// The content-dependent settings the preset sets (non-zero), in the order clarity, texture,
// sharpness, dehaze, named by their keys.
struct SpatialSetting {
  std::string name;
  double value = 0;
};
std::vector<SpatialSetting> spatial_suggestions(const Preset& p);

}  // namespace trevane::looks
