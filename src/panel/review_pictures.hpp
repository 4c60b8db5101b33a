// The review's pictures of one photo, as the worker that decodes them makes them: the source
// upright within REVIEW_SIDE with its kept frame drawn, or the developed file within the same
// side, each re-encoded, so only our own JPEG ever reaches the page.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace trevane::panel {

inline constexpr int REVIEW_SIDE = 900;
inline constexpr int REVIEW_QUALITY = 80;

// The camera's embedded preview for a RAW file when it has one, else the file itself; the kept
// rectangle (x, y, width, height as fractions of the picture) darkened around and outlined.
std::vector<std::uint8_t> review_source_jpeg(const std::filesystem::path& src,
                                             const std::optional<std::array<double, 4>>& kept);

// The developed JPEG within REVIEW_SIDE.
std::vector<std::uint8_t> review_developed_jpeg(const std::filesystem::path& out);

}  // namespace trevane::panel
