// The runner's silhouette as the sharpness measure reads it: the mask's cut around a region,
// eroded at the mask's own resolution so the outline (where the background's edges bleed into
// the runner) does not count, then given a row at a time at the measuring scale, so a tall
// region's selection is never held whole.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "develop/image.hpp"

namespace trevane::scene::quality_detail {

// Silhouette erosion, in pixels of the measuring scale (rounded up to whole mask pixels, plus one
// for the mask's own uncertain outline): where the background's edges bleed into the runner.
constexpr int ERODE_PX = 4;

struct Region {
  int x0, y0, x1, y1;  // pixel bounds, end exclusive
};

inline Region cut(const std::array<double, 4>& b, int w, int h) {
  return {static_cast<int>(b[0] * w), static_cast<int>(b[1] * h), static_cast<int>(b[2] * w),
          static_cast<int>(b[3] * h)};
}

// Square erosion by `radius`, in place: a pixel stays when every pixel within `radius` along its
// row and its column is set (the array's ends impose nothing beyond them). Runs of set pixels are
// counted row by row, so both passes read memory in order.
inline void erode(std::vector<std::uint8_t>& set, int w, int h, int radius) {
  std::vector<std::uint16_t> runs(set.size());
  for (int y = 0; y < h; ++y) {
    std::uint8_t* s = set.data() + static_cast<std::size_t>(y) * w;
    std::uint16_t* r = runs.data() + static_cast<std::size_t>(y) * w;
    int run = 0;
    for (int x = 0; x < w; ++x) r[x] = static_cast<std::uint16_t>(run = s[x] ? run + 1 : 0);
    for (int x = 0; x < w; ++x) {
      const int hi = std::min(w - 1, x + radius), lo = std::max(0, x - radius);
      s[x] = r[hi] >= hi - lo + 1;
    }
  }
  // Runs down the columns, ending at each row.
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = set.data() + static_cast<std::size_t>(y) * w;
    std::uint16_t* r = runs.data() + static_cast<std::size_t>(y) * w;
    const std::uint16_t* above = y > 0 ? r - w : nullptr;
    for (int x = 0; x < w; ++x)
      r[x] = s[x] ? static_cast<std::uint16_t>((above ? above[x] : 0) + 1) : 0;
  }
  for (int y = 0; y < h; ++y) {
    const int hi = std::min(h - 1, y + radius), lo = std::max(0, y - radius);
    const std::uint16_t* r = runs.data() + static_cast<std::size_t>(hi) * w;
    std::uint8_t* s = set.data() + static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) s[x] = r[x] >= hi - lo + 1;
  }
}

// Binary silhouette at the size of the measured region (nearest neighbour), eroded so the outline
// does not count, given a row at a time: only the mask's own, coarser cut is held.
class Silhouette {
 public:
  Silhouette(std::vector<std::uint8_t> coarse, int sw, int sh, int w, int h)
      : coarse_(std::move(coarse)), sw_(sw), sh_(sh), h_(h), src_x_(w),
        row_(static_cast<std::size_t>(w)) {
    for (int i = 0; i < w; ++i)
      src_x_[i] = std::min(sw - 1, static_cast<int>(std::floor((i + 0.5) * sw / w)));
  }
  // Rows that fall on the same mask row are the same row.
  const std::uint8_t* row(int j) {
    const int sy = std::min(sh_ - 1, static_cast<int>(std::floor((j + 0.5) * sh_ / h_)));
    if (sy != last_) {
      const std::uint8_t* s = coarse_.data() + static_cast<std::size_t>(sy) * sw_;
      for (std::size_t i = 0; i < row_.size(); ++i) row_[i] = s[src_x_[i]];
      last_ = sy;
    }
    return row_.data();
  }

 private:
  std::vector<std::uint8_t> coarse_;
  int sw_, sh_, h_;
  std::vector<int> src_x_;
  std::vector<std::uint8_t> row_;
  int last_ = -1;
};

// Absent when the cut is empty.
inline std::optional<Silhouette> silhouette(const develop::Plane& mask,
                                            const std::array<double, 4>& bounds, int w, int h) {
  const Region r = cut(bounds, mask.width(), mask.height());
  const int x0 = std::clamp(r.x0, 0, mask.width()), x1 = std::clamp(r.x1, 0, mask.width());
  const int y0 = std::clamp(r.y0, 0, mask.height()), y1 = std::clamp(r.y1, 0, mask.height());
  const int sw = x1 - x0, sh = y1 - y0;
  if (sw <= 0 || sh <= 0 || w <= 0 || h <= 0) return std::nullopt;

  // Eroded at the mask's own resolution, which is coarser and so cheaper: one mask pixel of
  // outline is uncertain whatever the scale, then the gradients' own reach of ERODE_PX.
  const double scale = std::max(static_cast<double>(w) / sw, static_cast<double>(h) / sh);
  const int radius = 1 + static_cast<int>(std::ceil(ERODE_PX / scale));
  std::vector<std::uint8_t> coarse(static_cast<std::size_t>(sw) * sh);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x)
      coarse[static_cast<std::size_t>(y) * sw + x] = mask.at(x0 + x, y0 + y) > 0.5f ? 1 : 0;
  erode(coarse, sw, sh, radius);

  return Silhouette(std::move(coarse), sw, sh, w, h);
}

}  // namespace trevane::scene::quality_detail
