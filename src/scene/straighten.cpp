// Horizon levelling. The kept rectangle is the largest-area upright one inside the turned frame,
// not one of the input's aspect ratio: for the small angles we straighten, keeping the ratio would
// throw away noticeably more of the picture. Sampling is a single bilinear pass in single-precision
// storage, unclipped, so the corrections that follow see the decoded values unchanged in range.
#include "scene/straighten.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace trevane::scene {

namespace {

using develop::Raster;

template <int C>
Raster<float, C> rotate(const Raster<float, C>& img, double angle_deg) {
  const int w = img.width(), h = img.height();
  const auto [out_w, out_h] = level_size(w, h, angle_deg);
  Raster<float, C> out(out_w, out_h, 0.0f);
  if (img.empty()) return out;

  const double t = angle_deg * std::numbers::pi / 180.0;
  const double cs = std::cos(t), sn = std::sin(t);
  const double cx = out_w / 2.0, cy = out_h / 2.0;
  for (int j = 0; j < out_h; ++j) {
    float* d = out.row(j);
    for (int i = 0; i < out_w; ++i) {
      // Source position of output pixel (i, j), pixel centres at whole coordinates.
      const double x = cs * (i - cx) - sn * (j - cy) + w / 2.0;
      const double y = sn * (i - cx) + cs * (j - cy) + h / 2.0;
      if (x < -0.5 || x >= w - 0.5 || y < -0.5 || y >= h - 0.5) continue;  // outside: stays 0
      const double fx0 = std::floor(x), fy0 = std::floor(y);
      const double fx = x - fx0, fy = y - fy0;
      const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
      // Neighbours past an edge repeat the edge pixel.
      const int xa = std::clamp(x0, 0, w - 1), xb = std::clamp(x0 + 1, 0, w - 1);
      const int ya = std::clamp(y0, 0, h - 1), yb = std::clamp(y0 + 1, 0, h - 1);
      const float* p00 = &img.at(xa, ya);
      const float* p10 = &img.at(xb, ya);
      const float* p01 = &img.at(xa, yb);
      const float* p11 = &img.at(xb, yb);
      const double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy,
                   w11 = fx * fy;
      for (int c = 0; c < C; ++c)
        d[i * C + c] =
            static_cast<float>(w00 * p00[c] + w10 * p10[c] + w01 * p01[c] + w11 * p11[c]);
    }
  }
  return out;
}

}  // namespace

std::pair<int, int> level_size(int width, int height, double angle_deg) {
  const double t = angle_deg * std::numbers::pi / 180.0;
  const double sa = std::fabs(std::sin(t)), ca = std::fabs(std::cos(t));
  const double w = width, h = height;
  const double longer = std::max(w, h), shorter = std::min(w, h);
  double wr, hr;
  if (shorter <= 2.0 * sa * ca * longer || std::fabs(sa - ca) < 1e-10) {
    // The rectangle touches the turned frame at two corners only.
    const double half = shorter / 2.0;
    if (width >= height) {
      wr = half / sa;
      hr = half / ca;
    } else {
      wr = half / ca;
      hr = half / sa;
    }
  } else {
    const double c2 = ca * ca - sa * sa;
    wr = (w * ca - h * sa) / c2;
    hr = (h * ca - w * sa) / c2;
  }
  // Truncation toward zero keeps the rectangle inside the frame.
  const auto whole = [](double v) {
    if (!(v >= 2.0)) return 2;  // also catches the NaN of an empty frame
    return static_cast<int>(std::min(v, 2147483647.0));
  };
  return {whole(wr), whole(hr)};
}

develop::Image rotate_level(const develop::Image& img, double angle_deg) {
  return rotate<3>(img, angle_deg);
}

develop::Plane rotate_level(const develop::Plane& plane, double angle_deg) {
  return rotate<1>(plane, angle_deg);
}

bool people_dominate(const Scene& scene) {
  return std::any_of(scene.people.begin(), scene.people.end(),
                     [](const Box& b) { return b.h >= LEVEL_MAX_PERSON_HEIGHT; });
}

}  // namespace trevane::scene
