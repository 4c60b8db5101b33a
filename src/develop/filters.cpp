// Gaussian blur, unsharp mask and YCbCr on 8-bit planes. The blur is three box passes per axis
// with a fractional box radius (the extra fraction weights the two pixels just outside the
// integer box), all in 24-bit fixed point so that the rounding of every pass is reproducible.
// Every pass runs down the columns, row by row over contiguous memory with one running sum per
// column: the horizontal ones on bands of rows turned on their side, which costs two transposes
// and runs three times faster than sums along the rows.
#include "develop/filters.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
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

// Columns of bytes, `stride` apart from one row to the next.
struct Rows {
  std::uint8_t* at;
  std::ptrdiff_t stride;

  std::uint8_t* row(int y) const { return at + y * stride; }
};
struct ConstRows {
  const std::uint8_t* at;
  std::ptrdiff_t stride;

  const std::uint8_t* row(int y) const { return at + y * stride; }
};

// One box pass down `m` (at most M) columns `h` rows long: one running sum per column, rows read
// in contiguous pieces.
template <int M>
TREVANE_VECTOR_INLINE void box_down(ConstRows in, Rows out, int h, const BoxWeights& b, int m) {
  const int r = b.r;
  const auto src = [&](int y) { return in.row(std::clamp(y, 0, h - 1)); };
  std::uint32_t sum[M] = {};
  for (int y = -r - 1; y < r; ++y) {
    const std::uint8_t* s = src(y);
    each<M>(m, [&](int i) { sum[i] += s[i]; });
  }
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* add = src(y + r);
    const std::uint8_t* sub = src(y - r - 1);
    const std::uint8_t* far = src(y + r + 1);
    std::uint8_t* d = out.row(y);
    each<M>(m, [&](int i) {
      sum[i] += static_cast<std::uint32_t>(add[i]) - sub[i];
      d[i] = box_out(sum[i], static_cast<std::uint32_t>(sub[i]) + far[i], b);
    });
  }
}

// The widest run of columns one pass takes at a time.
constexpr int WIDEST = 64;

// Its own function, for an AVX2 copy: without one, the 32-bit products are emulated from SSE2's
// 64-bit ones.
TREVANE_SIMD_CLONES void box_down_wide(ConstRows in, Rows out, int h, const BoxWeights& b, int m) {
  box_down<WIDEST>(in, out, h, b, m);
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

// box_out on sixteen (sum, sub + far) pairs, as sixteen bytes at `d`. Unpacking and packing
// both work within each 128-bit half, so the order comes back.
[[gnu::target("avx2")]] inline void box_out16(__m256i sum, __m256i edge, __m256i high, __m256i low,
                                              __m256i half, std::uint8_t* d) {
  const __m256i v16 =
      _mm256_packus_epi32(box_out8(_mm256_unpacklo_epi16(sum, edge), high, low, half),
                          box_out8(_mm256_unpackhi_epi16(sum, edge), high, low, half));
  const __m256i v8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(v16, v16), 0b1000);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(v8));
}

// The weights split at bit 12 for box_out8, as (inner, outer) pairs.
struct SplitWeights {
  __m256i high, low, half;
};
[[gnu::target("avx2")]] inline SplitWeights split_weights(const BoxWeights& b) {
  const auto split = [&](std::uint32_t w, int shift) {
    return static_cast<int>((w >> shift) & 0xFFF);
  };
  return {_mm256_set1_epi32(split(b.inner, 12) | split(b.outer, 12) << 16),
          _mm256_set1_epi32(split(b.inner, 0) | split(b.outer, 0) << 16),
          _mm256_set1_epi32(1 << 23)};
}

// The same pass, sixteen columns a step, with 16-bit running sums. The product stays the 24-bit
// fixed-point one, exactly: each weight is split at bit 12 and the two halves' products come
// from pairs of (sum, sub + far) by one multiply-add each (every term under 2^28, and the whole
// under 2^32 as the 32-bit form is), so the values are those of box_down. The columns past the
// last whole sixteen take box_down.
[[gnu::target("avx2")]] void box_down16(ConstRows in, Rows out, int h, const BoxWeights& b, int m) {
  const int r = b.r, whole = m / 16 * 16;
  if (whole < m)
    box_down<16>({in.at + whole, in.stride}, {out.at + whole, out.stride}, h, b, m - whole);
  if (whole == 0) return;
  const auto src = [&](int y) { return in.row(std::clamp(y, 0, h - 1)); };
  alignas(32) std::uint16_t sum[WIDEST] = {};
  for (int y = -r - 1; y < r; ++y) {
    const std::uint8_t* s = src(y);
    for (int i = 0; i < whole; i += 16) {
      __m256i* at = reinterpret_cast<__m256i*>(sum + i);
      _mm256_store_si256(at, _mm256_add_epi16(_mm256_load_si256(at), bytes16(s + i)));
    }
  }
  const auto [high, low, half] = split_weights(b);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* add = src(y + r);
    const std::uint8_t* sub = src(y - r - 1);
    const std::uint8_t* far = src(y + r + 1);
    std::uint8_t* d = out.row(y);
    for (int i = 0; i < whole; i += 16) {
      __m256i* at = reinterpret_cast<__m256i*>(sum + i);
      const __m256i gone = bytes16(sub + i);
      const __m256i s =
          _mm256_add_epi16(_mm256_load_si256(at), _mm256_sub_epi16(bytes16(add + i), gone));
      _mm256_store_si256(at, s);
      box_out16(s, _mm256_add_epi16(gone, bytes16(far + i)), high, low, half, d + i);
    }
  }
}

// A box narrower than one pixel on each side (radius 0) has no running sum: each value is
// box_out(cur, prev + next) of itself and its two neighbours. Returns how many it did: the whole
// sixteens.
[[gnu::target("avx2")]] int narrow_box16(const std::uint8_t* prev, const std::uint8_t* cur,
                                         const std::uint8_t* next, std::uint8_t* out, int n,
                                         const BoxWeights& b) {
  const auto [high, low, half] = split_weights(b);
  int i = 0;
  for (; i + 16 <= n; i += 16)
    box_out16(bytes16(cur + i), _mm256_add_epi16(bytes16(prev + i), bytes16(next + i)), high, low,
              half, out + i);
  return i;
}
#endif

void narrow_box(const std::uint8_t* prev, const std::uint8_t* cur, const std::uint8_t* next,
                std::uint8_t* out, int n, const BoxWeights& b) {
  int i = 0;
#if TREVANE_AVX2_COPIES
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) i = narrow_box16(prev, cur, next, out, n, b);
#endif
  for (; i < n; ++i) out[i] = box_out(cur[i], static_cast<std::uint32_t>(prev[i]) + next[i], b);
}

// The same along a row of `w` values, the ends extended.
void narrow_box_along(const std::uint8_t* in, std::uint8_t* out, int w, const BoxWeights& b) {
  if (w == 1) {
    out[0] = box_out(in[0], 2u * in[0], b);
    return;
  }
  out[0] = box_out(in[0], static_cast<std::uint32_t>(in[0]) + in[1], b);
  narrow_box(in, in + 1, in + 2, out + 1, w - 2, b);
  out[w - 1] = box_out(in[w - 1], static_cast<std::uint32_t>(in[w - 2]) + in[w - 1], b);
}

// The three passes of one axis, down `m` (at most WIDEST) columns `h` rows long, through two
// scratch runs of h x WIDEST bytes: each pass rounds, so all three run in turn on the whole run.
// `out` may be `in`: the first pass has read all of it before the last writes.
void three_boxes_down(ConstRows in, Rows out, int h, int m, const BoxWeights& b,
                      std::uint8_t* scratch) {
  const Rows one{scratch, WIDEST}, two{scratch + std::ptrdiff_t{h} * WIDEST, WIDEST};
  auto pass = [&](ConstRows from, Rows to) {
    if (b.r == 0) {
      for (int y = 0; y < h; ++y)
        narrow_box(from.row(std::max(y - 1, 0)), from.row(y), from.row(std::min(y + 1, h - 1)),
                   to.row(y), m, b);
      return;
    }
#if TREVANE_AVX2_COPIES
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && b.r <= SHORT_SUMS_RADIUS) return box_down16(from, to, h, b, m);
#endif
    box_down_wide(from, to, h, b, m);
  };
  pass(in, one);
  pass({one.at, one.stride}, two);
  pass({two.at, two.stride}, out);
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

TREVANE_VECTOR_INLINE void transpose16(const std::uint8_t* src, std::ptrdiff_t src_stride,
                                       std::uint8_t* dst, std::ptrdiff_t dst_stride) {
  u8x16 a[16], b[16];
  for (int i = 0; i < 16; ++i) std::memcpy(&a[i], src + i * src_stride, sizeof a[i]);
  constexpr auto lanes = std::make_index_sequence<16>{};
  interleave_round(a, b, lanes);
  interleave_round(b, a, lanes);
  interleave_round(a, b, lanes);
  interleave_round(b, a, lanes);
  for (int i = 0; i < 16; ++i) std::memcpy(dst + i * dst_stride, &a[i], sizeof a[i]);
}

// `rows` rows of `cols` bytes become the first `rows` bytes of `cols` rows.
TREVANE_SIMD_CLONES void transpose(ConstRows in, Rows out, int rows, int cols) {
  int y = 0;
  for (; y + 16 <= rows; y += 16) {
    int x = 0;
    for (; x + 16 <= cols; x += 16)
      transpose16(in.row(y) + x, in.stride, out.row(x) + y, out.stride);
    for (; x < cols; ++x)
      for (int k = 0; k < 16; ++k) out.row(x)[y + k] = in.row(y + k)[x];
  }
  for (; y < rows; ++y)
    for (int x = 0; x < cols; ++x) out.row(x)[y] = in.row(y)[x];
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
  const int w = plane.width(), h = plane.height();
  Plane8 out(w, h, uninitialised);
  // All horizontal passes first, then all vertical ones: each pass rounds, so the order is part of
  // the result. Each pass runs down columns (sums along a row run three times slower), so the
  // horizontal ones take the rows WIDEST at a time, turned on their side into a tile that the
  // three passes keep in the cache, and turned back; the vertical ones take the columns WIDEST
  // at a time, in place.
  const auto runs = [](int n) { return static_cast<std::size_t>((n + WIDEST - 1) / WIDEST); };
  const auto grain = [](int length) {
    return std::max<std::size_t>(1, PIXEL_GRAIN / (std::size_t{WIDEST} * std::max(length, 1)));
  };
  if (b.r == 0) {
    // A box under one pixel wide reads only a value's two neighbours: the horizontal passes run
    // along each row, with no turning.
    parallel_rows(h, w, [&](int y0, int y1) {
      const auto temp = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{2} * w);
      for (int y = y0; y < y1; ++y) {
        narrow_box_along(plane.row(y), temp.get(), w, b);
        narrow_box_along(temp.get(), temp.get() + w, w, b);
        narrow_box_along(temp.get() + w, out.row(y), w, b);
      }
    });
  } else {
    parallel_ranges(runs(h), grain(w), [&](std::size_t first, std::size_t last) {
      const auto tile = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{3} * w * WIDEST);
      const Rows turned{tile.get() + std::size_t{2} * w * WIDEST, WIDEST};
      for (std::size_t k = first; k < last; ++k) {
        const int y0 = static_cast<int>(k) * WIDEST, n = std::min(WIDEST, h - y0);
        transpose({plane.row(y0), w}, turned, n, w);
        three_boxes_down({turned.at, WIDEST}, turned, w, n, b, tile.get());
        transpose({turned.at, WIDEST}, {out.row(y0), w}, w, n);
      }
    });
  }
  parallel_ranges(runs(w), grain(h), [&](std::size_t first, std::size_t last) {
    const auto scratch =
        std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{2} * h * WIDEST);
    for (std::size_t k = first; k < last; ++k) {
      const int x0 = static_cast<int>(k) * WIDEST;
      three_boxes_down({out.data() + x0, w}, {out.data() + x0, w}, h, std::min(WIDEST, w - x0), b,
                       scratch.get());
    }
  });
  return out;
}

namespace {

// The loops below take plain pointers marked as not overlapping, each in its own function: inside
// a lambda, the pointers would be read through the closure on every pass, since a byte store may
// change anything, and GCC would not vectorise them.

// The correction in integers of type T. Integer division truncates toward zero, so small negative
// corrections vanish like positive ones. |diff| is at most 255: a threshold outside [-1, 255]
// answers as its nearest end does.
template <typename T>
TREVANE_VECTOR_INLINE void sharpen_in(const std::uint8_t* __restrict s, std::uint8_t* __restrict d,
                                      std::size_t n, int percent, int threshold) {
  const auto p = static_cast<T>(percent);
  const auto t = static_cast<T>(std::clamp(threshold, -1, 255));
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<T>(s[i]);
    const auto diff = static_cast<T>(v - d[i]);
    const auto delta = static_cast<T>(static_cast<T>(diff * p) / 100);
    const auto sharpened = std::clamp<T>(static_cast<T>(v + delta), 0, 255);
    const auto magnitude = static_cast<T>(diff < 0 ? -diff : diff);
    d[i] = static_cast<std::uint8_t>(magnitude > t ? sharpened : v);
  }
}

TREVANE_SIMD_CLONES void sharpen_values(const std::uint8_t* __restrict s,
                                        std::uint8_t* __restrict d, std::size_t n, int percent,
                                        int threshold) {
  // Up to 128, |diff * percent| fits 16 bits, and GCC keeps the loop in 16-bit lanes, sixteen a
  // vector (in int, eight), dividing by 100 with a 16-bit multiply-high.
  if (percent >= 0 && percent <= 128)
    sharpen_in<std::int16_t>(s, d, n, percent, threshold);
  else
    sharpen_in<int>(s, d, n, percent, threshold);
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

TREVANE_SIMD_CLONES void luma_scalar(const std::uint8_t* __restrict p, std::uint8_t* __restrict y,
                                     std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = y_of(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
}

TREVANE_SIMD_CLONES void rgb_values(const std::uint8_t* __restrict y,
                                    const std::uint8_t* __restrict cb,
                                    const std::uint8_t* __restrict cr, std::uint8_t* __restrict d,
                                    std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) rgb_of(y[i], cb[i], cr[i], d + 3 * i);
}

// The chroma taken from the pixels themselves as they are converted back, in place: each pixel is
// read whole before it is written.
TREVANE_SIMD_CLONES void relume_scalar(std::uint8_t* __restrict p, const std::uint8_t* __restrict y,
                                       std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t r = p[3 * i], g = p[3 * i + 1], b = p[3 * i + 2];
    rgb_of(y[i], cb_of(r, g, b), cr_of(r, g, b), p + 3 * i);
  }
}

#if TREVANE_AVX2_COPIES
// Byte shuffles between sixteen interleaved RGB pixels (three vectors of sixteen bytes) and their
// three channels: for channel c, the mask that picks its bytes out of source vector k; and for
// output vector k, the mask that puts channel c's bytes into it. 0x80 picks a zero.
struct RgbShuffles {
  std::uint8_t split[3][3][16], join[3][3][16];
};
constexpr RgbShuffles rgb_shuffles() {
  RgbShuffles m{};
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 16; ++j) {
        const int from = 3 * j + c, to = 16 * k + j;
        m.split[c][k][j] = from / 16 == k ? static_cast<std::uint8_t>(from % 16) : 0x80;
        m.join[k][c][j] = to % 3 == c ? static_cast<std::uint8_t>(to / 3) : 0x80;
      }
  return m;
}
constexpr RgbShuffles RGB_SHUFFLES = rgb_shuffles();

[[gnu::target("avx2")]] inline __m128i shuffled(const std::uint8_t (&masks)[3][16],
                                                const __m128i (&v)[3]) {
  const auto mask = [&](int k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks[k]));
  };
  return _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(v[0], mask(0)), _mm_shuffle_epi8(v[1], mask(1))),
      _mm_shuffle_epi8(v[2], mask(2)));
}

// rgb_of's three channels of eight pixels, as 32-bit values not yet clipped, from their luma,
// Cb - 128 and Cr - 128. (Lambdas would not take the target, hence the small functions.)
struct Rgb32 {
  __m256i r, g, b;
};
[[gnu::target("avx2")]] inline __m256i times(__m256i a, std::int32_t k) {
  return _mm256_mullo_epi32(a, _mm256_set1_epi32(k));
}
[[gnu::target("avx2")]] inline __m256i plus_rounded(__m256i l, __m256i sum) {
  return _mm256_add_epi32(
      l, _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(ONE_HALF)), SCALE));
}
[[gnu::target("avx2")]] inline Rgb32 rgb_of8(__m256i l, __m256i u, __m256i v) {
  return {plus_rounded(l, times(v, fix(1.40200))),
          plus_rounded(l, _mm256_add_epi32(times(u, -fix(0.34414)), times(v, -fix(0.71414)))),
          plus_rounded(l, times(u, fix(1.77200)))};
}

// Two 16-bit factors as the pair _mm256_madd_epi16 multiplies (lo, hi) lanes by.
[[gnu::target("avx2")]] inline __m256i factor_pair(std::int32_t lo, std::int32_t hi) {
  return _mm256_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(lo) & 0xFFFF) |
                                                     (static_cast<std::uint32_t>(hi) << 16)));
}
// One chroma minus 128 from the products of two channels and half the third: fix(0.5) does not
// fit a signed 16-bit factor, so its term is a shift.
[[gnu::target("avx2")]] inline __m256i centred_chroma(__m256i products, __m256i halved) {
  const __m256i offset = _mm256_set1_epi32(CHROMA_OFFSET - (128 << SCALE));
  return _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_add_epi32(products, _mm256_slli_epi32(halved, 15)), offset), SCALE);
}

// The eight pixels given as (r, g) and (g, b) 16-bit pairs and as r and b in 32 bits, with their
// luma in 32 bits, converted back.
[[gnu::target("avx2")]] inline Rgb32 relume8(__m256i rg, __m256i gb, __m256i r, __m256i b,
                                             __m256i l) {
  const __m256i u =
      centred_chroma(_mm256_madd_epi16(rg, factor_pair(-fix(0.16874), -fix(0.33126))), b);
  const __m256i v =
      centred_chroma(_mm256_madd_epi16(gb, factor_pair(-fix(0.41869), -fix(0.08131))), r);
  return rgb_of8(l, u, v);
}

// Sixteen 32-bit values (the unpacked low and high halves) back to sixteen bytes in pixel order,
// clipped to [0, 255] by the saturating packs.
[[gnu::target("avx2")]] inline __m128i bytes_of(__m256i lo, __m256i hi) {
  const __m256i v16 = _mm256_packs_epi32(lo, hi);
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v16, v16), 0b1000));
}

// relume_scalar sixteen pixels a step, in the same integers. Returns how many it did.
[[gnu::target("avx2")]] std::size_t relume16(std::uint8_t* p, const std::uint8_t* y,
                                             std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    std::uint8_t* at = p + 3 * i;
    const __m128i v[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32))};
    const __m256i r = _mm256_cvtepu8_epi16(shuffled(RGB_SHUFFLES.split[0], v));
    const __m256i g = _mm256_cvtepu8_epi16(shuffled(RGB_SHUFFLES.split[1], v));
    const __m256i b = _mm256_cvtepu8_epi16(shuffled(RGB_SHUFFLES.split[2], v));
    const __m256i l =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i)));
    const Rgb32 half[2] = {relume8(_mm256_unpacklo_epi16(r, g), _mm256_unpacklo_epi16(g, b),
                                   _mm256_unpacklo_epi16(r, zero), _mm256_unpacklo_epi16(b, zero),
                                   _mm256_unpacklo_epi16(l, zero)),
                           relume8(_mm256_unpackhi_epi16(r, g), _mm256_unpackhi_epi16(g, b),
                                   _mm256_unpackhi_epi16(r, zero), _mm256_unpackhi_epi16(b, zero),
                                   _mm256_unpackhi_epi16(l, zero))};
    const __m128i out[3] = {bytes_of(half[0].r, half[1].r), bytes_of(half[0].g, half[1].g),
                            bytes_of(half[0].b, half[1].b)};
    for (int k = 0; k < 3; ++k)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16 * k),
                       shuffled(RGB_SHUFFLES.join[k], out));
  }
  return i;
}
#endif

#if TREVANE_AVX2_COPIES
// y_of eight pixels given as (r, g) and (g, b) 16-bit pairs.
[[gnu::target("avx2")]] inline __m256i luma8(__m256i rg, __m256i gb) {
  const __m256i sum =
      _mm256_add_epi32(_mm256_madd_epi16(rg, factor_pair(fix(0.29900), fix(0.58700) / 2)),
                       _mm256_madd_epi16(gb, factor_pair(fix(0.58700) / 2, fix(0.11400))));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(ONE_HALF)), SCALE);
}

// luma_scalar sixteen pixels a step, in the same integers: fix(0.587) does not fit a signed
// 16-bit factor, so green is taken twice at half of it (fix(0.587) is even). Returns how many it
// did.
[[gnu::target("avx2")]] std::size_t luma16(const std::uint8_t* p, std::uint8_t* y, std::size_t n) {
  static_assert(fix(0.58700) % 2 == 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const std::uint8_t* at = p + 3 * i;
    const __m128i v[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32))};
    const __m256i r = _mm256_cvtepu8_epi16(shuffled(RGB_SHUFFLES.split[0], v));
    const __m256i g = _mm256_cvtepu8_epi16(shuffled(RGB_SHUFFLES.split[1], v));
    const __m256i b = _mm256_cvtepu8_epi16(shuffled(RGB_SHUFFLES.split[2], v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                     bytes_of(luma8(_mm256_unpacklo_epi16(r, g), _mm256_unpacklo_epi16(g, b)),
                              luma8(_mm256_unpackhi_epi16(r, g), _mm256_unpackhi_epi16(g, b))));
  }
  return i;
}
#endif

void luma_values(const std::uint8_t* p, std::uint8_t* y, std::size_t n) {
  std::size_t i = 0;
#if TREVANE_AVX2_COPIES
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) i = luma16(p, y, n);
#endif
  luma_scalar(p + 3 * i, y + i, n - i);
}

void relume_values(std::uint8_t* p, const std::uint8_t* y, std::size_t n) {
  std::size_t i = 0;
#if TREVANE_AVX2_COPIES
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) i = relume16(p, y, n);
#endif
  relume_scalar(p + 3 * i, y + i, n - i);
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

Image8 with_jfif_luma(Image8 img, const Plane8& luma) {
  if (luma.width() != img.width() || luma.height() != img.height())
    throw std::invalid_argument("with_jfif_luma: luma and picture differ in size");
  std::uint8_t* p = img.data();
  const std::uint8_t* y = luma.data();
  parallel_ranges(img.pixel_count(), PIXEL_GRAIN, [&](std::size_t first, std::size_t last) {
    relume_values(p + 3 * first, y + first, last - first);
  });
  return img;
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
