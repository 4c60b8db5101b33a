// Colour corrections. Gains are built in double precision and applied to the single-precision
// pixels; the gain triples are normalised so a neutral grey keeps its luminance.
#include "develop/colour.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "develop/numbers.hpp"
#include "develop/parallel.hpp"

namespace trevane::develop {

namespace {

std::array<float, 3> normalised_gains(double gain_r, double gain_b) {
  const double n = 0.2126 * gain_r + 0.7152 + 0.0722 * gain_b;
  return {static_cast<float>(gain_r / n), static_cast<float>(1.0 / n),
          static_cast<float>(gain_b / n)};
}

Image multiplied(Image img, const std::array<float, 3>& g) {
  float* p = img.data();
  parallel_ranges(img.pixel_count(), PIXEL_GRAIN,
                  [&](std::size_t b, std::size_t e) { multiply_channels(p + 3 * b, e - b, g); });
  return img;
}

// Each channel moved away from (or towards) the pixel's luminance by `scale(pixel)`.
template <typename Scale>
Image scale_around_luma(Image img, Scale scale) {
  float* p = img.data();
  parallel_ranges(img.pixel_count(), PIXEL_GRAIN, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      float* px = p + 3 * i;
      const float l = luma_of(px[0], px[1], px[2]);
      const float s = scale(px);
      px[0] = l + (px[0] - l) * s;
      px[1] = l + (px[1] - l) * s;
      px[2] = l + (px[2] - l) * s;
    }
  });
  return img;
}

// Eight pixels (one AVX2 register a channel) or four through `step`, then the last few alone: the
// same operations lane by lane, so the values are those of the scalar form. The steps are forced
// inline like every helper of a loop compiled twice (fast_math.hpp).
template <class Step>
TREVANE_VECTOR_INLINE void by_groups(float* p, std::size_t n, Step step) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    fast::v8f r, g, b;
    fast::deinterleave3(p + 3 * i, r, g, b);
    step(r, g, b);
    fast::interleave3(p + 3 * i, r, g, b);
  }
  for (; i + 4 <= n; i += 4) {
    fast::v4f r, g, b;
    fast::deinterleave3(p + 3 * i, r, g, b);
    step(r, g, b);
    fast::interleave3(p + 3 * i, r, g, b);
  }
  for (; i < n; ++i) {
    float* px = p + 3 * i;
    step(px[0], px[1], px[2]);
  }
}

template <class V>
TREVANE_VECTOR_INLINE V clamp01(V v) {
  return fast::std_clamp(v, 0.0f, 1.0f);
}
inline float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}

// The same with one scale for every pixel.
TREVANE_SIMD_CLONES void scale_around_luma_by(float* p, std::size_t n, float s) {
  by_groups(p, n, [s](auto& r, auto& g, auto& b) TREVANE_LAMBDA_INLINE {
    const auto l = luma_of(r, g, b);
    r = l + (r - l) * s, g = l + (g - l) * s, b = l + (b - l) * s;
  });
}

// The same between two clips to [0, 1], with the clip's comparisons.
TREVANE_SIMD_CLONES void clip_scale_clip(float* p, std::size_t n, float s) {
  by_groups(p, n, [s](auto& r, auto& g, auto& b) TREVANE_LAMBDA_INLINE {
    r = clamp01(r), g = clamp01(g), b = clamp01(b);
    const auto l = luma_of(r, g, b);
    r = clamp01(l + (r - l) * s), g = clamp01(l + (g - l) * s), b = clamp01(l + (b - l) * s);
  });
}

// The same, but a colour the scale pushes past white goes back into gamut along its hue, its
// largest channel just under white, instead of being clipped flat.
TREVANE_SIMD_CLONES void clip_scale_into_gamut(float* p, std::size_t n, float s) {
  by_groups(p, n, [s](auto& r, auto& g, auto& b) TREVANE_LAMBDA_INLINE {
    using V = std::remove_reference_t<decltype(r)>;
    constexpr float TOP = 254.0f / 255.0f;
    r = clamp01(r), g = clamp01(g), b = clamp01(b);
    const V l = luma_of(r, g, b);
    r = l + (r - l) * s, g = l + (g - l) * s, b = l + (b - l) * s;
    const V mx = fast::vmax(r, fast::vmax(g, b));
    const V room = fast::vmax(mx - l, V{} + 1e-6f);
    const V k = mx > TOP ? clamp01((TOP - l) / room) : V{} + 1.0f;
    r = clamp01(l + (r - l) * k), g = clamp01(l + (g - l) * k), b = clamp01(l + (b - l) * k);
  });
}

// The dead zone ends at 0.005 inclusive: 1.005 - 1 is 0.00499999... in binary, and a
// photographer asking for 1.005 expects it applied.
bool saturates(double factor) {
  return std::abs(factor - 1.0) >= 0.005 - 1e-12;
}

}  // namespace

TREVANE_SIMD_CLONES void clip_values(float* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    fast::v8f v;
    std::memcpy(&v, p + i, sizeof v);
    v = fast::std_clamp(v, 0.0f, 1.0f);
    std::memcpy(p + i, &v, sizeof v);
  }
  for (; i < n; ++i) p[i] = std::clamp(p[i], 0.0f, 1.0f);
}

void multiply_channels(float* px, std::size_t n, const std::array<float, 3>& g) {
  for (std::size_t i = 0; i < n; ++i) {
    px[3 * i] *= g[0];
    px[3 * i + 1] *= g[1];
    px[3 * i + 2] *= g[2];
  }
}

Plane luma(const Image& img) {
  Plane out(img.width(), img.height(), uninitialised);
  parallel_rows(img.height(), img.width(), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) luma_row(img.row(y), img.width(), out.row(y));
  });
  return out;
}

// Four pixels at a time: the channels are separated by shuffles and the weighted sum is one
// vector expression, with exactly the scalar formula's operations and rounding.
TREVANE_SIMD_CLONES void luma_row(const float* rgb, int width, float* out) {
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    fast::v8f r, g, b;
    fast::deinterleave3(rgb + 3 * x, r, g, b);
    const fast::v8f l = luma_of(r, g, b);
    std::memcpy(out + x, &l, sizeof l);
  }
  for (; x + 4 <= width; x += 4) {
    fast::v4f r, g, b;
    fast::deinterleave3(rgb + 3 * x, r, g, b);
    fast::store(out + x, luma_of(r, g, b));
  }
  for (; x < width; ++x) out[x] = luma_of(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]);
}

Image face_white_balance(Image img, const std::vector<Box>& faces, const DevelopOptions& options,
                         Metrics& metrics) {
  if (faces.empty() || !options.face_wb_enabled) return img;
  const Box* face = &faces.front();
  for (const auto& f : faces)
    if (f.w * f.h > face->w * face->h) face = &f;
  if (face->w * face->h < 0.003) return img;

  const int W = img.width(), H = img.height();
  // Only the inner part of the box: hair, beard and background sit at its edges.
  auto trunc_to_int = [](double v) { return static_cast<long long>(std::trunc(v)); };
  const long long x0 = trunc_to_int((face->x + 0.2 * face->w) * W);
  const long long x1 = trunc_to_int((face->x + 0.8 * face->w) * W);
  const long long y0 = trunc_to_int((face->y + 0.25 * face->h) * H);
  const long long y1 = trunc_to_int((face->y + 0.85 * face->h) * H);
  if (x1 - x0 < 6 || y1 - y0 < 6) return img;

  double sum_r = 0, sum_g = 0, sum_b = 0;
  long long count = 0;
  const int cx0 = static_cast<int>(std::clamp<long long>(x0, 0, W));
  const int cx1 = static_cast<int>(std::clamp<long long>(x1, 0, W));
  const int cy0 = static_cast<int>(std::clamp<long long>(y0, 0, H));
  const int cy1 = static_cast<int>(std::clamp<long long>(y1, 0, H));
  for (int y = cy0; y < cy1; ++y) {
    const float* row = img.row(y);
    for (int x = cx0; x < cx1; ++x) {
      const float* px = row + 3 * x;
      const float l = luma_of(px[0], px[1], px[2]);
      if (l > 0.15f && l < 0.92f) {
        sum_r += px[0];
        sum_g += px[1];
        sum_b += px[2];
        ++count;
      }
    }
  }
  if (count < 300) return img;
  const double mean_g = sum_g / count;
  if (mean_g < 0.0001) return img;
  const double ratio_r = (sum_r / count) / mean_g;
  const double ratio_b = (sum_b / count) / mean_g;
  if (ratio_r < 0.95 || ratio_r > 2.1 || ratio_b < 0.35 || ratio_b > 1.25) return img;

  const double s = options.face_wb_strength;
  const double gain_r = std::clamp(std::pow(SKIN_TARGET_R / ratio_r, s), 0.85, 1.18);
  const double gain_b = std::clamp(std::pow(SKIN_TARGET_B / ratio_b, s), 0.85, 1.18);
  metrics.set("wb_shift", round_to((gain_r - gain_b) / 2.0, 3));
  return multiplied(std::move(img), normalised_gains(gain_r, gain_b));
}

std::optional<std::array<float, 3>> warmth_gains(double warmth) {
  if (std::abs(warmth) < 0.01) return std::nullopt;
  const double k = 0.12 * std::clamp(warmth, -1.0, 1.0);
  return normalised_gains(1.0 + k, 1.0 - k);
}

Image apply_warmth(Image img, double warmth) {
  const auto gains = warmth_gains(warmth);
  return gains ? multiplied(std::move(img), *gains) : std::move(img);
}

Image vibrance(Image img, double amount) {
  if (amount <= 0) return img;
  const float a = static_cast<float>(amount);
  return scale_around_luma(std::move(img), [a](const float* px) {
    const float sat = std::max({px[0], px[1], px[2]}) - std::min({px[0], px[1], px[2]});
    return 1.0f + a * (1.0f - sat);
  });
}

Image apply_saturation(Image img, double factor) {
  if (!saturates(factor)) return img;
  float* p = img.data();
  parallel_ranges(img.pixel_count(), PIXEL_GRAIN, [&](std::size_t b, std::size_t e) {
    scale_around_luma_by(p + 3 * b, e - b, static_cast<float>(factor));
  });
  return img;
}

Image clipped(Image img) {
  float* p = img.data();
  parallel_ranges(img.size(), 3 * PIXEL_GRAIN,
                  [&](std::size_t b, std::size_t e) { clip_values(p + b, e - b); });
  return img;
}

void saturate_within_range(float* px, std::size_t n, double factor) {
  if (!saturates(factor)) return clip_values(px, 3 * n);
  clip_scale_clip(px, n, static_cast<float>(factor));
}

void saturate_into_gamut(float* px, std::size_t n, double factor) {
  if (!saturates(factor)) return clip_values(px, 3 * n);
  clip_scale_into_gamut(px, n, static_cast<float>(factor));
}

Image apply_saturation_within_range(Image img, double factor) {
  float* p = img.data();
  parallel_ranges(img.pixel_count(), PIXEL_GRAIN, [&](std::size_t b, std::size_t e) {
    saturate_within_range(p + 3 * b, e - b, factor);
  });
  return img;
}

}  // namespace trevane::develop
