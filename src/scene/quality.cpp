// Subject sharpness as the width of the runner's edges, in pixels of the photo as loaded.
//
// The measure compares the gradient energy of the region at its own scale with that of the same
// region smoothed by a known Gaussian (three box passes of width 5, sigma^2 = 6). For an edge of
// Gaussian width s (pixels), central differences see sigma^2 = s^2 + 1/3 and the smoothed copy
// s^2 + 6 + 1/3; gradient energy falls as 1/sigma, so the ratio r of the two energies gives
//     s^2 = 6 / (r^2 - 1) - 1/3,
// whatever the contrast of the edges and whatever the content, as long as it has edges. Blur
// widens every edge, so s is what a blur changes and texture or lighting does not. It is taken
// separately for four gradient orientations and the widest is kept: a motion blur widens the
// edges across its path and leaves the others sharp. Sensor noise adds energy at the finest scale
// only; its level (from the median of a noise-only high-pass, robust to edges) is taken out of
// the fine energy first, so a noisy blurred runner does not pass for a sharp one.
//
// Calibration. score = (UNIT_WIDTH / s)^3 with UNIT_WIDTH = 2 px: an apparent edge width of 2 px
// scores 1, the default threshold 1.2 holds back s > 1.88 px, "blurred" (below 1.5) is s > 1.75 px
// and "sharp" (above 5) is s < 1.17 px. Measured on the 39 race and people fixtures as loaded:
// the sharp photos score 9 to 296 (s <= 0.9 px; one night photo of a fire breather 1.9), copies
// blurred with a 2 px Gaussian 0.7 to 4.4, 3 px 0.06 to 1.10, 4 px and 8 px below 0.45, a
// horizontal motion of 10 / 15 / 25 px below 1.2 in 35 / 37 / 36 of 39, the runner alone blurred
// by 3 px in 31 of 39 (the others lack a silhouette, so the sharp background in the boxes counts);
// the RAW fixtures at half size score 2.5 (a ColorChecker in dim light) to 296 and their 3 px
// copies below 0.8. Motion blur keeps more fine detail than a Gaussian of the same reach (the
// line kernel's side lobes), hence its edges look narrower than its length suggests. Above the
// sharp band the score only says "sharp": 296 is the floor of the width (a third of a pixel).
//
// The region is measured at the photo's resolution, so the blur a buyer would see at full size is
// not averaged away; only a region taller or wider than MEASURE_SIDE is box-reduced by a whole
// factor, which also bounds the cost on very large photos. The mask step is advisory; any trouble
// with the mask falls back to the unmasked region rather than failing the photo.
#include "scene/quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "develop/colour.hpp"

namespace trevane::scene {

namespace {

// Apparent edge width (pixels) that scores 1; the score falls with the cube of the width. See the
// calibration above.
constexpr double UNIT_WIDTH = 2.0;
// Squared widths below this (a third of a pixel: aliasing, synthetic steps) all score alike.
constexpr double MIN_WIDTH2 = 0.09;
// 8-bit rounding alone leaves this much noise (1 / sqrt(12) level), and JPEG blocks more; in dark
// or flat regions the median above reads 0 although the fine scale still holds that much.
constexpr double MIN_NOISE = 0.5;
constexpr int MIN_SIDE = 16;             // below this the measured region is too small to judge
constexpr std::size_t MIN_MASKED = 200;  // fewer masked gradient samples are not a sample
// Smoothing reference: three box passes of width 5, sigma^2 = 3 x (5^2 - 1) / 12.
constexpr int BOX = 5;
constexpr double REF_SIGMA2 = 6.0;
// Interior margin: the smoothing reaches 3 x 2 pixels, plus the central difference.
constexpr int BORDER = 7;
// Silhouette erosion at the measuring scale: the outline, where the background's own edges
// bleed into the runner, and the mask's coarse resolution.
constexpr int ERODE_PX = 4;

struct Region {
  int x0, y0, x1, y1;  // pixel bounds, end exclusive
};

Region cut(const std::array<double, 4>& b, int w, int h) {
  return {static_cast<int>(b[0] * w), static_cast<int>(b[1] * h), static_cast<int>(b[2] * w),
          static_cast<int>(b[3] * h)};
}

// Luma (0..255) of the region, box-reduced by a whole factor.
develop::Plane region_luma(const develop::Image& img, const Region& r, int factor) {
  const int w = std::max(0, (r.x1 - r.x0) / factor), h = std::max(0, (r.y1 - r.y0) / factor);
  develop::Plane out(w, h, 0.0f);
  std::vector<float> luma(static_cast<std::size_t>(std::max(0, r.x1 - r.x0)));
  const float scale = 255.0f / static_cast<float>(factor * factor);
  for (int y = 0; y < h * factor; ++y) {
    develop::luma_row(&img.at(r.x0, r.y0 + y), w * factor, luma.data());
    float* d = out.row(y / factor);
    for (int x = 0; x < w * factor; ++x)
      d[x / factor] += std::clamp(luma[x], 0.0f, 1.0f) * scale;
  }
  return out;
}

// One box pass of width BOX along rows (or columns), edges extended.
void box_pass(const develop::Plane& in, develop::Plane& out, bool along_rows) {
  const int w = in.width(), h = in.height(), r = BOX / 2;
  const float inv = 1.0f / BOX;
  if (along_rows) {
    for (int y = 0; y < h; ++y) {
      const float* s = in.row(y);
      float* d = out.row(y);
      for (int x = 0; x < w; ++x) {
        float sum = 0;
        for (int t = -r; t <= r; ++t) sum += s[std::clamp(x + t, 0, w - 1)];
        d[x] = sum * inv;
      }
    }
  } else {
    for (int y = 0; y < h; ++y) {
      float* d = out.row(y);
      for (int x = 0; x < w; ++x) d[x] = 0;
      for (int t = -r; t <= r; ++t) {
        const float* s = in.row(std::clamp(y + t, 0, h - 1));
        for (int x = 0; x < w; ++x) d[x] += s[x] * inv;
      }
    }
  }
}

develop::Plane smoothed(const develop::Plane& in) {
  develop::Plane a = in.clone(), b(in.width(), in.height());
  for (int pass = 0; pass < 3; ++pass) {
    box_pass(a, b, true);
    box_pass(b, a, false);
  }
  return a;
}

// Noise level (standard deviation, luma levels) from the median response of a kernel that cancels
// every plane and ramp, so only noise and the sparse edges answer; the median ignores the edges.
double noise_sigma(const develop::Plane& l) {
  std::vector<float> responses;
  const int w = l.width(), h = l.height();
  const int step = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(w) * h / 40000.0)));
  for (int y = 1; y < h - 1; y += step) {
    const float *a = l.row(y - 1), *b = l.row(y), *c = l.row(y + 1);
    for (int x = 1; x < w - 1; x += step)
      responses.push_back(std::abs(a[x - 1] - 2 * a[x] + a[x + 1] - 2 * b[x - 1] + 4 * b[x] -
                                   2 * b[x + 1] + c[x - 1] - 2 * c[x] + c[x + 1]));
  }
  if (responses.empty()) return 0.0;
  auto mid = responses.begin() + static_cast<std::ptrdiff_t>(responses.size() / 2);
  std::nth_element(responses.begin(), mid, responses.end());
  // The kernel's weights square to 36; the median of |N(0, 1)| is 0.6745.
  return std::max(MIN_NOISE, *mid / (6.0 * 0.6745));
}

// Gradient energies per orientation: each pixel's gradient is given to the one of four directions
// (0, 45, 90, 135 degrees) its smoothed gradient points closest to, and both its fine and smoothed
// gradients are projected on that direction. A motion blur widens the edges across its path and
// leaves the edges along it sharp; kept apart, the blurred orientation shows.
constexpr int ORIENTATIONS = 4;

struct Energies {
  std::size_t n = 0;
  std::array<std::size_t, ORIENTATIONS> count{};
  std::array<double, ORIENTATIONS> fine{}, coarse{};
};

Energies gradient_energies(const develop::Plane& l, const develop::Plane& s,
                           const std::vector<std::uint8_t>* keep) {
  Energies e;
  const int w = l.width(), h = l.height();
  constexpr double D = 0.70710678118654752;
  for (int y = BORDER; y < h - BORDER; ++y) {
    const float *lu = l.row(y - 1), *lm = l.row(y), *ld = l.row(y + 1);
    const float *su = s.row(y - 1), *sm = s.row(y), *sd = s.row(y + 1);
    const std::uint8_t* k = keep ? keep->data() + static_cast<std::size_t>(y) * w : nullptr;
    for (int x = BORDER; x < w - BORDER; ++x) {
      if (k && !k[x]) continue;
      const double gx = lm[x + 1] - lm[x - 1], gy = ld[x] - lu[x];
      const double hx = sm[x + 1] - sm[x - 1], hy = sd[x] - su[x];
      const double p[ORIENTATIONS] = {hx, (hx + hy) * D, hy, (hx - hy) * D};
      const double q[ORIENTATIONS] = {gx, (gx + gy) * D, gy, (gx - gy) * D};
      int b = 0;
      for (int i = 1; i < ORIENTATIONS; ++i)
        if (std::abs(p[i]) > std::abs(p[b])) b = i;
      e.fine[b] += q[b] * q[b];
      e.coarse[b] += p[b] * p[b];
      ++e.count[b];
      ++e.n;
    }
  }
  return e;
}

// Squared edge width from the two energies of one direction; infinite when nothing finer than
// the reference smoothing is left.
double edge_width2(double fine, double coarse) {
  if (coarse <= 0) return INFINITY;
  const double r2 = (fine / coarse) * (fine / coarse);
  if (r2 <= 1.0) return INFINITY;
  return std::max(MIN_WIDTH2, REF_SIGMA2 / (r2 - 1.0) - 1.0 / 3.0);
}

// An orientation holding less than this share of the smoothed energy has too few edges to judge.
constexpr double MIN_ORIENTATION_SHARE = 0.08;

double score_of(const Energies& e, double noise) {
  double total = 0;
  for (double c : e.coarse) total += c;
  if (e.n == 0 || total <= 0) return 0.0;
  double worst = 0;
  for (int b = 0; b < ORIENTATIONS; ++b) {
    if (e.coarse[b] < MIN_ORIENTATION_SHARE * total) continue;
    // A central difference of white noise has variance 2 noise^2, in any direction.
    const double noise_energy = 2.0 * noise * noise * static_cast<double>(e.count[b]);
    worst = std::max(worst, edge_width2(std::max(0.0, e.fine[b] - noise_energy), e.coarse[b]));
  }
  if (!std::isfinite(worst)) return 0.0;
  const double ratio = UNIT_WIDTH * UNIT_WIDTH / worst;
  return ratio * std::sqrt(ratio);
}

// Square erosion by `radius` along rows then columns, in place.
void erode(std::vector<std::uint8_t>& set, int w, int h, int radius) {
  std::vector<std::uint8_t> tmp(set.size());
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = set.data() + static_cast<std::size_t>(y) * w;
    std::uint8_t* d = tmp.data() + static_cast<std::size_t>(y) * w;
    int run = 0;  // set pixels ending at x
    std::vector<int> runs(w);
    for (int x = 0; x < w; ++x) runs[x] = run = s[x] ? run + 1 : 0;
    // A pixel stays when every pixel within radius along the row is set (the row's ends impose
    // nothing beyond them).
    for (int x = 0; x < w; ++x) {
      const int hi = std::min(w - 1, x + radius), lo = std::max(0, x - radius);
      d[x] = runs[hi] >= hi - lo + 1;
    }
  }
  for (int x = 0; x < w; ++x) {
    int run = 0;
    std::vector<int> runs(h);
    for (int y = 0; y < h; ++y) runs[y] = run = tmp[static_cast<std::size_t>(y) * w + x] ? run + 1 : 0;
    for (int y = 0; y < h; ++y) {
      const int hi = std::min(h - 1, y + radius), lo = std::max(0, y - radius);
      set[static_cast<std::size_t>(y) * w + x] = runs[hi] >= hi - lo + 1;
    }
  }
}

// Binary silhouette at the size of the measured region (nearest neighbour), eroded so the outline
// does not count. Absent when the cut is empty.
std::optional<std::vector<std::uint8_t>> silhouette(const develop::Plane& mask,
                                                    const std::array<double, 4>& bounds, int w,
                                                    int h) {
  const Region r = cut(bounds, mask.width(), mask.height());
  const int x0 = std::clamp(r.x0, 0, mask.width()), x1 = std::clamp(r.x1, 0, mask.width());
  const int y0 = std::clamp(r.y0, 0, mask.height()), y1 = std::clamp(r.y1, 0, mask.height());
  const int sw = x1 - x0, sh = y1 - y0;
  if (sw <= 0 || sh <= 0 || w <= 0 || h <= 0) return std::nullopt;

  std::vector<int> src_x(w);
  for (int i = 0; i < w; ++i)
    src_x[i] = x0 + std::min(sw - 1, static_cast<int>(std::floor((i + 0.5) * sw / w)));
  std::vector<std::uint8_t> set(static_cast<std::size_t>(w) * h);
  for (int j = 0; j < h; ++j) {
    const int sy = y0 + std::min(sh - 1, static_cast<int>(std::floor((j + 0.5) * sh / h)));
    for (int i = 0; i < w; ++i)
      set[static_cast<std::size_t>(j) * w + i] = mask.at(src_x[i], sy) > 0.5f ? 1 : 0;
  }
  // One mask pixel of outline is uncertain whatever the scale; then the gradients' own reach.
  const int radius = ERODE_PX + static_cast<int>(std::ceil(std::max(
                                    static_cast<double>(w) / sw, static_cast<double>(h) / sh)));
  erode(set, w, h, radius);
  return set;
}

}  // namespace

std::array<double, 4> region_bounds(const std::vector<Box>& boxes) {
  const std::array<double, 4> whole{0.0, 0.0, 1.0, 1.0};
  if (boxes.empty()) return whole;
  double tallest = 0.0;
  for (const Box& b : boxes) tallest = std::max(tallest, b.h);
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (const Box& b : boxes) {
    if (b.h < 0.5 * tallest) continue;  // background figures do not widen the region
    x0 = std::min(x0, b.x);
    y0 = std::min(y0, b.y);
    x1 = std::max(x1, b.x + b.w);
    y1 = std::max(y1, b.y + b.h);
  }
  x0 = std::max(0.0, x0);
  y0 = std::max(0.0, y0);
  x1 = std::min(1.0, x1);
  y1 = std::min(1.0, y1);
  if (x1 - x0 > 0.01 && y1 - y0 > 0.01) return {x0, y0, x1, y1};
  return whole;
}

double sharpness_score(const develop::Image& img, const std::vector<Box>& boxes,
                       const develop::Plane* mask) {
  const auto bounds = region_bounds(boxes);
  const Region r = cut(bounds, img.width(), img.height());
  const int longest = std::max(r.x1 - r.x0, r.y1 - r.y0);
  const int factor = std::max(1, longest / MEASURE_SIDE);
  const develop::Plane l = region_luma(img, r, factor);
  if (std::min(l.width(), l.height()) < MIN_SIDE) return TOO_SMALL_SCORE;
  const develop::Plane s = smoothed(l);
  const double noise = noise_sigma(l);

  if (mask && !mask->empty()) {
    if (const auto keep = silhouette(*mask, bounds, l.width(), l.height())) {
      const Energies e = gradient_energies(l, s, &*keep);
      if (e.n >= MIN_MASKED) return score_of(e, noise);
    }
  }
  return score_of(gradient_energies(l, s, nullptr), noise);
}

std::vector<double> per_person_sharpness(const develop::Image& img, const std::vector<Box>& boxes,
                                         const develop::Plane* mask) {
  std::vector<double> scores;
  scores.reserve(boxes.size());
  for (const Box& b : boxes) scores.push_back(sharpness_score(img, {b}, mask));
  return scores;
}

}  // namespace trevane::scene
