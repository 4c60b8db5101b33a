// Learned colour profiles: a 3-D colour table, learned outside the system from daylight photos,
// that gives the photos a house rendering of hue and chroma. It is the last correction of the
// adaptive engine, at half strength on sunsets (a daylight profile would neutralise their
// warmth). Profiles are .npz archives with a lattice size `K` and `lattice`, K^3 rows of output
// R, G, B (row r + g K + b K^2 for the input (r, g, b) / (K - 1)); each file version is resampled
// once to a dense 64^3 table kept for the life of the process.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "develop/image.hpp"
#include "develop/metrics.hpp"

namespace trevane::develop {

// A profile file that exists but cannot be used: the photo fails with this French message.
class ProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int PROFILE_GRID = 64;
inline constexpr int PROFILE_MAX_LATTICE = 256;

struct ColourProfile {
  // 64^3 RGB rows, row r + g 64 + b 64^2 for the input colour (r, g, b) / 63.
  std::vector<float> table;
};

// Trilinear resampling of a K^3 lattice (at least K^3 rows of three values, extra rows ignored)
// onto the dense grid.
ColourProfile densify_lattice(std::span<const float> lattice, int K);

// Reads and checks a profile file; ProfileError when it is unusable.
ColourProfile read_colour_profile(const std::filesystem::path& path);

// Through the process-wide cache keyed by (path, modification time in nanoseconds), safe under
// concurrent use; a rewritten file gets a new entry. Null when the file's time cannot be read
// (missing file, access denied): the photo is then developed without the profile. Throws
// ProfileError for a file that is there but unusable; nothing is cached for it.
std::shared_ptr<const ColourProfile> load_colour_profile(const std::filesystem::path& path);

// `img` already clipped to [0, 1]. Each pixel is read at the nearest of the 64 levels per
// channel; the result is blended with the input by the effective strength (`strength`, halved
// when `metrics` holds a true `tone_sunset`), which is written as `color_profile`. Returns the
// input when the file is missing or the effective strength is 0.01 or less.
Image apply_color_profile(Image img, const std::filesystem::path& path, double strength,
                          Metrics& metrics);

// The control panel's rule for a requested profile: "~" expanded against `home`, the path fully
// resolved; kept (as the resolved path) only when it is a file inside the resolved
// `profiles_dir`, absent otherwise. Never throws.
std::optional<std::filesystem::path> resolve_color_profile(
    const std::filesystem::path& requested, const std::filesystem::path& profiles_dir,
    const std::filesystem::path& home);

}  // namespace trevane::develop
