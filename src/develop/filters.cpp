// Gaussian blur, unsharp mask and YCbCr on 8-bit planes. The blur is three box passes per axis
// with a fractional box radius (the extra fraction weights the two pixels just outside the
// integer box), all in 24-bit fixed point so that the rounding of every pass is reproducible.
// Every pass runs down the columns, row by row over contiguous memory with one running sum per
// column: the horizontal ones on the plane turned on its side, which costs two transposes and
// runs three times faster than sums along the rows.
#include "develop/filters.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "develop/fast_math.hpp"
#include "develop/parallel.hpp"

#if TREVANE_AVX2_COPIES
#include <immintrin.h>
#endif

namespace trevane::develop {

namespace {

constexpr int BLUR_PASSES = 3;

// Box radius whose `passes`-fold repetition has the variance of a Gaussian of deviation `sigma`
// (Gwosdek et al., "Theoretical foundations of Gaussian convolution by extended box filtering").
// Single precision on purpose: the box weights below are derived from exactly this value.
float box_radius(float sigma, int passes) {
  const float sigma2 = sigma * sigma / static_cast<float>(passes);
  const float length = static_cast<float>(std::sqrt(12.0 * sigma2 + 1.0));
  const float l = static_cast<float>(std::floor((length - 1.0) / 2.0));
  float a = (2 * l + 1) * (l * (l + 1) - 3 * sigma2);
  a /= 6 * (sigma2 - (l + 1) * (l + 1));
  return l + a;
}

// Fixed-point weights of one box: `inner` for each of the 2r + 1 whole pixels, `outer` for each of
// the two pixels that the fractional part reaches.
struct BoxWeights {
  int r;
  std::uint32_t inner, outer;
};

BoxWeights box_weights(float radius) {
  BoxWeights b;
  b.r = static_cast<int>(radius);
  b.inner = static_cast<std::uint32_t>(static_cast<float>(1u << 24) / (radius * 2 + 1));
  b.outer = ((1u << 24) - static_cast<std::uint32_t>(b.r * 2 + 1) * b.inner) / 2;
  return b;
}

inline std::uint8_t box_out(std::uint32_t sum, std::uint32_t far, const BoxWeights& b) {
  return static_cast<std::uint8_t>((sum * b.inner + far * b.outer + (1u << 23)) >> 24);
}

typedef std::uint8_t u8x16 __attribute__((vector_size(16)));

// Runs f(0) .. f(m - 1); when m is the full strip width the trip count is a compile-time constant,
// which is what lets GCC vectorise these loops at -O2.
template <int M, typename F>
inline void each(int m, F f) {
  if (m == M) {
    for (int i = 0; i < M; ++i) f(i);
  } else {
    for (int i = 0; i < m; ++i) f(i);
  }
}

// One box pass down the columns, over a strip of M columns at a time: one running sum per column,
// rows read in contiguous pieces.
template <int M>
TREVANE_VECTOR_INLINE void box_column_strip(const Plane8& in, Plane8& out, const BoxWeights& b,
                                            int x0, int m) {
  const int h = in.height(), r = b.r;
  const auto src = [&](int y) { return in.row(std::clamp(y, 0, h - 1)) + x0; };
  std::uint32_t sum[M] = {};
  for (int y = -r - 1; y < r; ++y) {
    const std::uint8_t* s = src(y);
    each<M>(m, [&](int i) { sum[i] += s[i]; });
  }
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* add = src(y + r);
    const std::uint8_t* sub = src(y - r - 1);
    const std::uint8_t* far = src(y + r + 1);
    std::uint8_t* d = out.row(y) + x0;
    each<M>(m, [&](int i) {
      sum[i] += static_cast<std::uint32_t>(add[i]) - sub[i];
      d[i] = box_out(sum[i], static_cast<std::uint32_t>(sub[i]) + far[i], b);
    });
  }
}

constexpr int STRIP = 256;

// Its own function, for an AVX2 copy: without one, the 32-bit products are emulated from SSE2's
// 64-bit ones.
TREVANE_SIMD_CLONES void box_column_strips(const Plane8& in, Plane8& out, const BoxWeights& b,
                                           int x0, int x1) {
  for (; x0 < x1; x0 += STRIP)
    box_column_strip<STRIP>(in, out, b, x0, std::min(STRIP, in.width() - x0));
}

#if TREVANE_AVX2_COPIES
// The widest box whose running sums fit the signed 16-bit lanes below: 2r + 1 values of 255.
constexpr int SHORT_SUMS_RADIUS = 63;

[[gnu::target("avx2")]] inline __m256i bytes16(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// box_out on eight (sum, sub + far) pairs.
[[gnu::target("avx2")]] inline __m256i box_out8(__m256i pairs, __m256i high, __m256i low,
                                                __m256i half) {
  const __m256i hi = _mm256_slli_epi32(_mm256_madd_epi16(pairs, high), 12);
  const __m256i lo = _mm256_madd_epi16(pairs, low);
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(hi, lo), half), 24);
}

// The same pass, sixteen columns a step, with 16-bit running sums. The product stays the 24-bit
// fixed-point one, exactly: each weight is split at bit 12 and the two halves' products come
// from pairs of (sum, sub + far) by one multiply-add each (every term under 2^28, and the whole
// under 2^32 as the 32-bit form is), so the values are those of box_column_strip. `m` is a
// multiple of 16.
[[gnu::target("avx2")]] void box_column_strip16(const Plane8& in, Plane8& out, const BoxWeights& b,
                                                int x0, int m) {
  const int h = in.height(), r = b.r;
  const auto src = [&](int y) { return in.row(std::clamp(y, 0, h - 1)) + x0; };
  alignas(32) std::uint16_t sum[STRIP] = {};
  for (int y = -r - 1; y < r; ++y) {
    const std::uint8_t* s = src(y);
    for (int i = 0; i < m; i += 16) {
      __m256i* at = reinterpret_cast<__m256i*>(sum + i);
      _mm256_store_si256(at, _mm256_add_epi16(_mm256_load_si256(at), bytes16(s + i)));
    }
  }
  const auto split = [&](std::uint32_t w, int shift) {
    return static_cast<int>((w >> shift) & 0xFFF);
  };
  const __m256i high = _mm256_set1_epi32(split(b.inner, 12) | split(b.outer, 12) << 16);
  const __m256i low = _mm256_set1_epi32(split(b.inner, 0) | split(b.outer, 0) << 16);
  const __m256i half = _mm256_set1_epi32(1 << 23);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* add = src(y + r);
    const std::uint8_t* sub = src(y - r - 1);
    const std::uint8_t* far = src(y + r + 1);
    std::uint8_t* d = out.row(y) + x0;
    for (int i = 0; i < m; i += 16) {
      __m256i* at = reinterpret_cast<__m256i*>(sum + i);
      const __m256i gone = bytes16(sub + i);
      const __m256i s =
          _mm256_add_epi16(_mm256_load_si256(at), _mm256_sub_epi16(bytes16(add + i), gone));
      _mm256_store_si256(at, s);
      const __m256i edge = _mm256_add_epi16(gone, bytes16(far + i));
      // Unpacking and packing both work within each 128-bit half, so the order comes back.
      const __m256i v16 =
          _mm256_packus_epi32(box_out8(_mm256_unpacklo_epi16(s, edge), high, low, half),
                              box_out8(_mm256_unpackhi_epi16(s, edge), high, low, half));
      const __m256i v8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(v16, v16), 0b1000);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm256_castsi256_si128(v8));
    }
  }
}

[[gnu::target("avx2")]] void box_column_strips16(const Plane8& in, Plane8& out, const BoxWeights& b,
                                                 int x0, int x1) {
  for (; x0 < x1; x0 += STRIP) {
    const int m = std::min(STRIP, in.width() - x0), whole = m / 16 * 16;
    if (whole > 0) box_column_strip16(in, out, b, x0, whole);
    if (whole < m) box_column_strip<16>(in, out, b, x0 + whole, m - whole);
  }
}
#endif

void box_columns(const Plane8& in, Plane8& out, const BoxWeights& b) {
  const int strips = (in.width() + STRIP - 1) / STRIP;
  const std::size_t grain =
      std::max<std::size_t>(1, PIXEL_GRAIN / (std::size_t{STRIP} * std::max(in.height(), 1)));
#if TREVANE_AVX2_COPIES
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const bool short_sums = avx2 && b.r <= SHORT_SUMS_RADIUS;
#endif
  parallel_ranges(static_cast<std::size_t>(strips), grain,
                  [&](std::size_t first, std::size_t last) {
                    const int x0 = static_cast<int>(first) * STRIP;
                    const int x1 = std::min(static_cast<int>(last) * STRIP, in.width());
#if TREVANE_AVX2_COPIES
                    if (short_sums) return box_column_strips16(in, out, b, x0, x1);
#endif
                    box_column_strips(in, out, b, x0, x1);
                  });
}

// 16 x 16 bytes: four rounds of interleaving row i with row i + 8 turn the block over (each
// round rotates the eight bits of a byte's row and column numbers by one place).
template <std::size_t... I>
TREVANE_VECTOR_INLINE void interleave_round(const u8x16 (&in)[16], u8x16 (&out)[16],
                                            std::index_sequence<I...>) {
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = __builtin_shufflevector(in[i], in[i + 8], (I / 2 + (I % 2) * 16)...);
    out[2 * i + 1] = __builtin_shufflevector(in[i], in[i + 8], (8 + I / 2 + (I % 2) * 16)...);
  }
}

TREVANE_VECTOR_INLINE void transpose16(const std::uint8_t* src, std::size_t src_stride,
                                       std::uint8_t* dst, std::size_t dst_stride) {
  u8x16 a[16], b[16];
  for (int i = 0; i < 16; ++i) std::memcpy(&a[i], src + i * src_stride, sizeof a[i]);
  constexpr auto lanes = std::make_index_sequence<16>{};
  interleave_round(a, b, lanes);
  interleave_round(b, a, lanes);
  interleave_round(a, b, lanes);
  interleave_round(b, a, lanes);
  for (int i = 0; i < 16; ++i) std::memcpy(dst + i * dst_stride, &a[i], sizeof a[i]);
}

// Rows first to last of `in` become those columns of `out`.
TREVANE_SIMD_CLONES void transpose_rows(const Plane8& in, Plane8& out, int first, int last) {
  const int w = in.width();
  const std::size_t in_stride = static_cast<std::size_t>(w);
  const std::size_t out_stride = static_cast<std::size_t>(in.height());
  int y = first;
  for (; y + 16 <= last; y += 16) {
    int x = 0;
    for (; x + 16 <= w; x += 16) transpose16(in.row(y) + x, in_stride, out.row(x) + y, out_stride);
    for (; x < w; ++x)
      for (int k = 0; k < 16; ++k) out.row(x)[y + k] = in.row(y + k)[x];
  }
  for (; y < last; ++y)
    for (int x = 0; x < w; ++x) out.row(x)[y] = in.row(y)[x];
}

Plane8 transposed(const Plane8& in) {
  Plane8 out(in.height(), in.width(), uninitialised);
  // Bands of whole 16-row blocks.
  const std::size_t blocks = (static_cast<std::size_t>(in.height()) + 15) / 16;
  parallel_ranges(blocks, std::max<std::size_t>(1, PIXEL_GRAIN / (16 * std::max(in.width(), 1))),
                  [&](std::size_t first, std::size_t last) {
                    transpose_rows(in, out, static_cast<int>(first) * 16,
                                   std::min(static_cast<int>(last) * 16, in.height()));
                  });
  return out;
}

inline std::uint8_t clip255(int v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// JFIF coefficients in 16-bit fixed point, as the JPEG codecs do it.
constexpr int SCALE = 16;
constexpr std::int32_t ONE_HALF = 1 << (SCALE - 1);
constexpr std::int32_t fix(double x) {
  return static_cast<std::int32_t>(x * (1 << SCALE) + 0.5);
}

}  // namespace

Plane8 gaussian_blur(const Plane8& plane, float radius) {
  if (radius < 0) throw std::invalid_argument("gaussian_blur: negative radius");
  const float r = box_radius(radius, BLUR_PASSES);
  if (r == 0.0f || plane.empty()) return plane.clone();
  const BoxWeights b = box_weights(r);
  // All horizontal passes first, then all vertical ones: each pass rounds, so the order is part of
  // the result.
  auto three_passes_down = [&b](Plane8 a) {
    Plane8 tmp(a.width(), a.height(), uninitialised);
    for (int i = 0; i < BLUR_PASSES; ++i) {
      box_columns(a, tmp, b);
      std::swap(a, tmp);
    }
    return a;
  };
  // Each plane is let go as soon as the next exists: no more than two alive beside the input.
  Plane8 across = three_passes_down(transposed(plane));
  Plane8 upright = transposed(across);
  across = Plane8();
  return three_passes_down(std::move(upright));
}

namespace {

// The loops below take plain pointers marked as not overlapping, each in its own function: inside
// a lambda, the pointers would be read through the closure on every pass, since a byte store may
// change anything, and GCC would not vectorise them.

// Integer division truncates toward zero, so small negative corrections vanish like positive ones.
TREVANE_SIMD_CLONES void sharpen_values(const std::uint8_t* __restrict s,
                                        std::uint8_t* __restrict d, std::size_t n, int percent,
                                        int threshold) {
  for (std::size_t i = 0; i < n; ++i) {
    const int v = s[i];
    const int diff = v - d[i];
    d[i] = std::abs(diff) > threshold ? clip255(v + diff * percent / 100)
                                      : static_cast<std::uint8_t>(v);
  }
}

// ONE_HALF - 1 on the chroma keeps a full-scale 255.5 from rounding to 256.
constexpr std::int32_t CHROMA_OFFSET = (128 << SCALE) + ONE_HALF - 1;

// The JFIF formulas, once for every loop below.
inline std::uint8_t y_of(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>(
      (fix(0.29900) * r + fix(0.58700) * g + fix(0.11400) * b + ONE_HALF) >> SCALE);
}
inline std::uint8_t cb_of(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>(
      (-fix(0.16874) * r - fix(0.33126) * g + fix(0.5) * b + CHROMA_OFFSET) >> SCALE);
}
inline std::uint8_t cr_of(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>(
      (fix(0.5) * r - fix(0.41869) * g - fix(0.08131) * b + CHROMA_OFFSET) >> SCALE);
}
inline void rgb_of(std::int32_t l, std::int32_t cb, std::int32_t cr, std::uint8_t* d) {
  const std::int32_t u = cb - 128, v = cr - 128;
  d[0] = clip255(l + ((fix(1.40200) * v + ONE_HALF) >> SCALE));
  d[1] = clip255(l + ((-fix(0.34414) * u - fix(0.71414) * v + ONE_HALF) >> SCALE));
  d[2] = clip255(l + ((fix(1.77200) * u + ONE_HALF) >> SCALE));
}

TREVANE_SIMD_CLONES void ycbcr_values(const std::uint8_t* __restrict p, std::uint8_t* __restrict y,
                                      std::uint8_t* __restrict cb, std::uint8_t* __restrict cr,
                                      std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t r = p[3 * i], g = p[3 * i + 1], b = p[3 * i + 2];
    y[i] = y_of(r, g, b);
    cb[i] = cb_of(r, g, b);
    cr[i] = cr_of(r, g, b);
  }
}

TREVANE_SIMD_CLONES void luma_values(const std::uint8_t* __restrict p, std::uint8_t* __restrict y,
                                     std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = y_of(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
}

TREVANE_SIMD_CLONES void rgb_values(const std::uint8_t* __restrict y,
                                    const std::uint8_t* __restrict cb,
                                    const std::uint8_t* __restrict cr, std::uint8_t* __restrict d,
                                    std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) rgb_of(y[i], cb[i], cr[i], d + 3 * i);
}

// The chroma taken from the pixels themselves as they are converted back.
TREVANE_SIMD_CLONES void relumed_values(const std::uint8_t* __restrict p,
                                        const std::uint8_t* __restrict y,
                                        std::uint8_t* __restrict d, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t r = p[3 * i], g = p[3 * i + 1], b = p[3 * i + 2];
    rgb_of(y[i], cb_of(r, g, b), cr_of(r, g, b), d + 3 * i);
  }
}

}  // namespace

Plane8 unsharp_mask(const Plane8& plane, float radius, int percent, int threshold) {
  Plane8 out = gaussian_blur(plane, radius);
  const std::uint8_t* s = plane.data();
  std::uint8_t* d = out.data();
  parallel_ranges(plane.size(), PIXEL_GRAIN, [&](std::size_t first, std::size_t last) {
    sharpen_values(s + first, d + first, last - first, percent, threshold);
  });
  return out;
}

std::array<Plane8, 3> rgb_to_ycbcr(const Image8& img) {
  const int w = img.width(), h = img.height();
  std::array<Plane8, 3> out{Plane8(w, h, uninitialised), Plane8(w, h, uninitialised),
                            Plane8(w, h, uninitialised)};
  const std::uint8_t* p = img.data();
  std::uint8_t *y = out[0].data(), *cb = out[1].data(), *cr = out[2].data();
  parallel_ranges(img.pixel_count(), PIXEL_GRAIN, [&](std::size_t first, std::size_t last) {
    ycbcr_values(p + 3 * first, y + first, cb + first, cr + first, last - first);
  });
  return out;
}

Plane8 jfif_luma(const Image8& img) {
  Plane8 out(img.width(), img.height(), uninitialised);
  const std::uint8_t* p = img.data();
  std::uint8_t* y = out.data();
  parallel_ranges(img.pixel_count(), PIXEL_GRAIN, [&](std::size_t first, std::size_t last) {
    luma_values(p + 3 * first, y + first, last - first);
  });
  return out;
}

Image8 with_jfif_luma(const Image8& img, const Plane8& luma) {
  if (luma.width() != img.width() || luma.height() != img.height())
    throw std::invalid_argument("with_jfif_luma: luma and picture differ in size");
  Image8 out(img.width(), img.height(), uninitialised);
  const std::uint8_t *p = img.data(), *y = luma.data();
  std::uint8_t* d = out.data();
  parallel_ranges(out.pixel_count(), PIXEL_GRAIN, [&](std::size_t first, std::size_t last) {
    relumed_values(p + 3 * first, y + first, d + 3 * first, last - first);
  });
  return out;
}

Image8 ycbcr_to_rgb(const std::array<Plane8, 3>& planes) {
  const int w = planes[0].width(), h = planes[0].height();
  for (const auto& p : planes)
    if (p.width() != w || p.height() != h)
      throw std::invalid_argument("ycbcr_to_rgb: planes differ in size");
  Image8 out(w, h, uninitialised);
  const std::uint8_t *y = planes[0].data(), *cb = planes[1].data(), *cr = planes[2].data();
  std::uint8_t* d = out.data();
  parallel_ranges(out.pixel_count(), PIXEL_GRAIN, [&](std::size_t first, std::size_t last) {
    rgb_values(y + first, cb + first, cr + first, d + 3 * first, last - first);
  });
  return out;
}

}  // namespace trevane::develop
