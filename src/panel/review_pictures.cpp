// The review's pictures, made where photo files are decoded (a page worker): see the header.
#include "panel/review_pictures.hpp"

#include "develop/exif.hpp"
#include "develop/image_io.hpp"
#include "develop/resample.hpp"

namespace trevane::panel {

namespace fs = std::filesystem;

namespace {

// The source photo upright and within `side`: the camera's embedded preview for a RAW file when
// it has one, else the file itself.
develop::Image8 source_preview(const fs::path& src, int side = REVIEW_SIDE) {
  std::optional<develop::Decoded8> decoded;
  if (develop::is_raw(src)) {
    try {
      if (auto bytes = develop::raw_embedded_jpeg(src)) decoded = develop::decode_jpeg(*bytes);
    } catch (const std::exception&) {
      decoded.reset();
    }
  }
  if (!decoded) {
    if (develop::is_raw(src)) {
      // No usable preview: LibRaw's own rendition, quantised.
      develop::Loaded loaded = develop::load_raw(src, true);
      return develop::fit_within(develop::quantise(loaded.image), side, develop::Filter::lanczos);
    }
    decoded = develop::decode_flat(develop::read_file(src));
  }
  develop::Image8 px = develop::apply_orientation(
      std::move(decoded->image), decoded->exif ? develop::exif_orientation(*decoded->exif) : 1);
  return develop::fit_within(px, side, develop::Filter::lanczos);
}

// Darkens everything, pastes the kept region back and outlines it in white, 3 px inward.
void draw_kept_frame(develop::Image8& px, const std::array<double, 4>& rect) {
  const int w = px.width(), h = px.height();
  const int x0 = static_cast<int>(rect[0] * w), y0 = static_cast<int>(rect[1] * h);
  const int x1 = x0 + static_cast<int>(rect[2] * w), y1 = y0 + static_cast<int>(rect[3] * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (x < x0 || x >= x1 || y < y0 || y >= y1)
        for (int c = 0; c < 3; ++c)
          px.at(x, y, c) = static_cast<std::uint8_t>(px.at(x, y, c) * 0.32);
  auto dot = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    px.at(x, y, 0) = px.at(x, y, 1) = px.at(x, y, 2) = 255;
  };
  for (int i = 0; i < 3; ++i) {
    for (int x = x0 + i; x <= x1 - i; ++x) dot(x, y0 + i), dot(x, y1 - i);
    for (int y = y0 + i; y <= y1 - i; ++y) dot(x0 + i, y), dot(x1 - i, y);
  }
}

}  // namespace

std::vector<std::uint8_t> review_source_jpeg(const fs::path& src,
                                             const std::optional<std::array<double, 4>>& kept) {
  develop::Image8 px = source_preview(src);
  if (kept) draw_kept_frame(px, *kept);
  return develop::encode_jpeg(px, REVIEW_QUALITY, std::nullopt);
}

std::vector<std::uint8_t> review_developed_jpeg(const fs::path& out) {
  const develop::Decoded8 d = develop::decode_flat(develop::read_file(out));
  return develop::encode_jpeg(develop::fit_within(d.image, REVIEW_SIDE, develop::Filter::lanczos),
                              REVIEW_QUALITY, std::nullopt);
}

}  // namespace trevane::panel
