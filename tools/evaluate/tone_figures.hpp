// The tone figures of one picture and the pictures the tone report makes to measure them: the
// same photo exposed differently in linear light, the desktop raw developers' renditions, and
// the contact sheets that show them side by side.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "develop/image.hpp"

namespace trevane::evaluate {

struct ToneFigures {
  double median = 0.0;   // median luma of the encoded values
  double clipped = 0.0;  // % of pixels with a channel at 255
  double crushed = 0.0;  // % of pixels with every channel at 2 or below
  double cast_a = 0.0;   // mean CIELAB a* and b* of the near-neutral pixels (C* < 12,
  double cast_b = 0.0;   // L* 25 to 95), sRGB D65; 0 when there are none
};

ToneFigures tone_figures(const develop::Image& img);

// The photo with its light multiplied by `factor`: sRGB decoded, scaled, clipped at white,
// encoded again and quantised to 8 bits, as a camera exposing differently would have written it.
develop::Image exposed_in_linear_light(const develop::Image& img, double factor);

// A desktop raw developer's default rendition of `photo`, read back at most `side` px; absent
// when the tool is not installed or fails.
enum class Peer { darktable, rawtherapee };
const char* peer_name(Peer peer);
bool peer_installed(Peer peer);
std::optional<develop::Image> peer_rendition(Peer peer, const std::filesystem::path& photo,
                                             const std::filesystem::path& work_dir, int side);

// Rows of pictures, each fitted to `height` px, written as one JPEG.
void write_contact_sheet(const std::filesystem::path& dest,
                         const std::vector<std::vector<const develop::Image*>>& rows, int height);

}  // namespace trevane::evaluate
