// Separable convolution resampling. Coefficients are computed once per call and per axis; the
// horizontal pass feeds a small ring of rows that the vertical pass consumes as soon as its window
// is complete, so a full-size intermediate image never exists and the vertical pass always runs
// over contiguous rows. Output is bit-for-bit what the classic two-pass resampler gives: same
// kernel windows, same normalisation, same 22-bit fixed-point rounding on 8-bit data and double
// accumulation on float data.
#include "develop/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "develop/fast_math.hpp"
#include "develop/parallel.hpp"

#if TREVANE_AVX2_COPIES
#include <immintrin.h>
#endif

namespace trevane::develop {

namespace {

constexpr int PRECISION_BITS = 32 - 8 - 2;  // two spare bits absorb Lanczos overshoot
constexpr std::int32_t HALF = 1 << (PRECISION_BITS - 1);

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) {
  return (-3.0 <= x && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
}

double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// Kernel windows of one axis: output sample o reads `count[o]` inputs from `first[o]`, with
// weights at `weights[o * taps]`.
struct Coeffs {
  int taps = 0;
  int max_count = 0;
  std::vector<int> first, count;
  std::vector<double> weights;
};

// `extent` is the length of input the output spans, in input pixels. It is the input size except
// after block pre-reduction, where the original frame maps onto a fraction of the last block.
// It is single precision because that is how the frame box has always been carried.
Coeffs make_coeffs(int in_size, float extent, int out_size, Filter filter) {
  const double support_1 = filter == Filter::lanczos ? 3.0 : 1.0;
  double (*kernel)(double) = filter == Filter::lanczos ? lanczos3 : triangle;

  const double scale = static_cast<double>(extent) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = support_1 * filterscale;
  const double inv = 1.0 / filterscale;

  Coeffs c;
  c.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.first.resize(out_size);
  c.count.resize(out_size);
  c.weights.assign(static_cast<std::size_t>(out_size) * c.taps, 0.0);
  for (int o = 0; o < out_size; ++o) {
    const double center = (o + 0.5) * scale;
    // Truncation, not floor: the window edges round the way the reference resampler does.
    const int lo = std::max(0, static_cast<int>(center - support + 0.5));
    const int hi = std::min(in_size, static_cast<int>(center + support + 0.5));
    const int n = std::clamp(hi - lo, 0, c.taps);
    double* w = &c.weights[static_cast<std::size_t>(o) * c.taps];
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
      w[i] = kernel((i + lo - center + 0.5) * inv);
      sum += w[i];
    }
    if (sum != 0.0)
      for (int i = 0; i < n; ++i) w[i] /= sum;
    c.first[o] = lo;
    c.count[o] = n;
    c.max_count = std::max(c.max_count, n);
  }
  return c;
}

std::vector<std::int32_t> fixed_point(const std::vector<double>& w) {
  std::vector<std::int32_t> k(w.size());
  constexpr double one = 1 << PRECISION_BITS;
  for (std::size_t i = 0; i < w.size(); ++i)
    k[i] = static_cast<std::int32_t>(w[i] < 0 ? -0.5 + w[i] * one : 0.5 + w[i] * one);
  return k;
}

inline std::uint8_t clip8(std::int32_t s) {
  return static_cast<std::uint8_t>(std::clamp(s >> PRECISION_BITS, 0, 255));
}

// The arithmetic of one sample type: 8-bit data accumulates fixed-point integers and clips, float
// data accumulates doubles and keeps overshoot.
template <typename T>
struct Arith;

template <>
struct Arith<std::uint8_t> {
  using Weight = std::int32_t;
  using Acc = std::int32_t;
  static constexpr Acc start = HALF;
  static std::vector<Weight> weights(const Coeffs& c) { return fixed_point(c.weights); }
  static Acc mul(std::uint8_t v, Weight w) { return static_cast<Acc>(v) * w; }
  static std::uint8_t store(Acc a) { return clip8(a); }
};

template <>
struct Arith<float> {
  using Weight = double;
  using Acc = double;
  static constexpr Acc start = 0.0;
  static std::vector<Weight> weights(const Coeffs& c) { return c.weights; }
  static Acc mul(float v, Weight w) { return static_cast<double>(v) * w; }
  static float store(Acc a) { return static_cast<float>(a); }
};

// The horizontal pass over 8-bit RGB rows, eight outputs at a time on machines with AVX2. Integer
// sums do not depend on their order, so the outputs are the scalar pass's to the bit. Each tap of
// the eight outputs is one gather of the four bytes at its pixel (its three channels and the byte
// after them), so the plan covers only the leading outputs whose windows, widened to the widest
// of their block, end at least one byte before the row does; the scalar pass does the rest. (One
// channel would waste three of the four bytes each gather brings: the scalar pass is faster.)
struct GatherPlan {
  int outputs = 0;                    // leading outputs covered, a multiple of eight
  int stride = 0;                     // taps per block in `weights`
  std::vector<int> taps;              // per block of eight outputs: its widest window
  std::vector<std::int32_t> offsets;  // per block: the byte offsets of the eight first pixels
  std::vector<std::int32_t> weights;  // per block and tap: eight weights, 0 past a window
};

GatherPlan gather_plan(const Coeffs& c, const std::vector<std::int32_t>& k, int in_w, int out_w) {
  GatherPlan p;
#if TREVANE_AVX2_COPIES
  if (!__builtin_cpu_supports("avx2")) return p;
  p.stride = c.taps;
  for (int o = 0; o + 8 <= out_w; o += 8) {
    const int n = *std::max_element(&c.count[o], &c.count[o] + 8);
    for (int j = o; j < o + 8; ++j)
      if (c.first[j] + n >= in_w) return p;  // the gather at the last pixel reads one byte past
    p.taps.push_back(n);
    for (int j = o; j < o + 8; ++j) p.offsets.push_back(c.first[j] * 3);
    for (int i = 0; i < c.taps; ++i)
      for (int j = o; j < o + 8; ++j)
        p.weights.push_back(i < c.count[j] ? k[static_cast<std::size_t>(j) * c.taps + i] : 0);
    p.outputs += 8;
  }
#else
  (void)c, (void)k, (void)in_w, (void)out_w;
#endif
  return p;
}

#if TREVANE_AVX2_COPIES
// clip8 on eight sums.
[[gnu::target("avx2")]] inline __m256i clip8x8(__m256i s) {
  return _mm256_min_epi32(
      _mm256_max_epi32(_mm256_srai_epi32(s, PRECISION_BITS), _mm256_setzero_si256()),
      _mm256_set1_epi32(255));
}

[[gnu::target("avx2")]] void gather_outputs(const std::uint8_t* in, std::uint8_t* out,
                                            const GatherPlan& p) {
  const __m256i byte = _mm256_set1_epi32(0xff);
  const auto* base = reinterpret_cast<const int*>(in);
  for (int b = 0; 8 * b < p.outputs; ++b) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&p.offsets[8 * b]));
    const std::int32_t* w = &p.weights[static_cast<std::size_t>(b) * p.stride * 8];
    __m256i r = _mm256_set1_epi32(HALF), g = r, bl = r;
    for (int i = 0; i < p.taps[b]; ++i) {
      const __m256i px =
          _mm256_i32gather_epi32(base, _mm256_add_epi32(first, _mm256_set1_epi32(3 * i)), 1);
      const __m256i wi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8 * i));
      r = _mm256_add_epi32(r, _mm256_mullo_epi32(_mm256_and_si256(px, byte), wi));
      g = _mm256_add_epi32(
          g, _mm256_mullo_epi32(_mm256_and_si256(_mm256_srli_epi32(px, 8), byte), wi));
      bl = _mm256_add_epi32(
          bl, _mm256_mullo_epi32(_mm256_and_si256(_mm256_srli_epi32(px, 16), byte), wi));
    }
    // Each pixel's three bytes side by side in its 32-bit lane, then the lanes' first three bytes
    // packed together: 12 bytes per 128-bit half.
    const __m256i pixels = _mm256_or_si256(
        clip8x8(r),
        _mm256_or_si256(_mm256_slli_epi32(clip8x8(g), 8), _mm256_slli_epi32(clip8x8(bl), 16)));
    const __m256i packed = _mm256_shuffle_epi8(
        pixels, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    const __m128i lo = _mm256_castsi256_si128(packed), hi = _mm256_extracti128_si256(packed, 1);
    std::memcpy(out + 24 * b, &lo, 12);
    std::memcpy(out + 24 * b + 12, &hi, 12);
  }
}
#endif

// The leading outputs of an RGB row the plan covers; returns how many it wrote.
int planned_outputs(const std::uint8_t* in, std::uint8_t* out, const GatherPlan& p) {
#if TREVANE_AVX2_COPIES
  if (p.outputs > 0) gather_outputs(in, out, p);
#else
  (void)in, (void)out;
#endif
  return p.outputs;
}

// Output samples are computed two at a time: each still sums its own taps in order, but the two
// independent chains hide the latency of the floating-point adds. Outputs before `from` are left
// as they are.
template <typename T, int C>
void horizontal_row(const T* in, T* out, const Coeffs& c,
                    const std::vector<typename Arith<T>::Weight>& k, int out_w, int from = 0) {
  using A = Arith<T>;
  using Acc = typename A::Acc;
  const auto taps = [&](int o, int from, int to, Acc* s) {
    const T* p = in + static_cast<std::ptrdiff_t>(c.first[o]) * C;
    const auto* w = &k[static_cast<std::size_t>(o) * c.taps];
    for (int i = from; i < to; ++i)
#pragma GCC unroll 4
      for (int ch = 0; ch < C; ++ch) s[ch] += A::mul(p[i * C + ch], w[i]);
  };
  int o = from;
  for (; o + 1 < out_w; o += 2) {
    const T* p0 = in + static_cast<std::ptrdiff_t>(c.first[o]) * C;
    const T* p1 = in + static_cast<std::ptrdiff_t>(c.first[o + 1]) * C;
    const auto* w0 = &k[static_cast<std::size_t>(o) * c.taps];
    const auto* w1 = w0 + c.taps;
    const int n0 = c.count[o], n1 = c.count[o + 1], n = std::min(n0, n1);
    Acc s0[C], s1[C];
    for (int ch = 0; ch < C; ++ch) s0[ch] = s1[ch] = A::start;
    for (int i = 0; i < n; ++i) {
      // Unrolled so the six accumulators live in registers.
#pragma GCC unroll 4
      for (int ch = 0; ch < C; ++ch) {
        s0[ch] += A::mul(p0[i * C + ch], w0[i]);
        s1[ch] += A::mul(p1[i * C + ch], w1[i]);
      }
    }
    taps(o, n, n0, s0);
    taps(o + 1, n, n1, s1);
    for (int ch = 0; ch < C; ++ch) {
      out[o * C + ch] = A::store(s0[ch]);
      out[(o + 1) * C + ch] = A::store(s1[ch]);
    }
  }
  for (; o < out_w; ++o) {
    Acc s[C];
    for (int ch = 0; ch < C; ++ch) s[ch] = A::start;
    taps(o, 0, c.count[o], s);
    for (int ch = 0; ch < C; ++ch) out[o * C + ch] = A::store(s[ch]);
  }
}

typedef double v4d __attribute__((vector_size(32)));

// Conversions between float and double vectors, lane by lane. GCC 12 turns
// __builtin_convertvector into two half conversions and an insert, and narrows value by value
// through memory, waiting on the store of the whole vector; these are one instruction each.
TREVANE_VECTOR_INLINE v4d widened(fast::v4f v) {
  return v4d{v[0], v[1], v[2], v[3]};
}
TREVANE_VECTOR_INLINE fast::v4f narrowed(v4d v) {
  return fast::v4f{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]),
                   static_cast<float>(v[3])};
}

// A float RGB pixel as four doubles, the fourth lane the next value in the row (or zero for the
// row's last pixel, which has no next value within the row).
TREVANE_VECTOR_INLINE v4d pixel_of(const float* p) {
  fast::v4f v;
  std::memcpy(&v, p, sizeof v);
  return widened(v);
}
TREVANE_VECTOR_INLINE v4d last_pixel_of(const float* p) {
  return v4d{p[0], p[1], p[2], 0.0};
}

// The three channel sums as a float pixel: two values at once and the third on its own (a copy
// of three floats went through memory too).
TREVANE_VECTOR_INLINE void store_pixel(float* d, v4d s) {
  typedef float v2f __attribute__((vector_size(8)));
  const fast::v4f f = narrowed(s);
  const v2f rg = __builtin_shufflevector(f, f, 0, 1);
  std::memcpy(d, &rg, sizeof rg);
  d[2] = f[2];
}

// Taps from..to-1 of one output into its sums, pixel by pixel `step` floats apart; `last` marks
// the row's last pixel as tap to-1.
TREVANE_VECTOR_INLINE v4d rgb_taps(const float* p, std::ptrdiff_t step, const double* w, int from,
                                   int to, bool last, v4d s) {
  const int whole = last ? to - 1 : to;
  for (int i = from; i < whole; ++i) s += pixel_of(p + step * i) * w[i];
  if (last && whole >= from) s += last_pixel_of(p + step * whole) * w[whole];
  return s;
}

// The horizontal pass over float RGB rows: each output's three channel sums in the lanes of one
// vector of doubles, so a tap is one load, conversion, product and sum for the three. Every lane
// multiplies and adds what the scalar pass does, in its order, so the outputs are its own; two
// outputs in step hide the latency of the sums. Output o goes to out + o * out_step. Read
// `backwards`, tap i of output o is pixel in_w - 1 - (first[o] + i), and the row must have a float
// to spare after its end (each tap reads four).
TREVANE_SIMD_CLONES void horizontal_rgb_floats(const float* in, int in_w, float* out,
                                               std::ptrdiff_t out_step, const int* first,
                                               const int* count, const double* k, int taps,
                                               int out_w, int from, bool backwards) {
  const std::ptrdiff_t step = backwards ? -3 : 3;
  const auto start = [&](int o) {
    return in + static_cast<std::ptrdiff_t>(backwards ? in_w - 1 - first[o] : first[o]) * 3;
  };
  const auto ends_row = [&](int o) { return !backwards && first[o] + count[o] >= in_w; };
  const auto put = [&](int o, v4d s) { store_pixel(out + o * out_step, s); };
  int o = from;
  for (; o + 1 < out_w; o += 2) {
    const float* p0 = start(o);
    const float* p1 = start(o + 1);
    const double* w0 = k + static_cast<std::ptrdiff_t>(o) * taps;
    const double* w1 = w0 + taps;
    const bool e0 = ends_row(o), e1 = ends_row(o + 1);
    const int n = std::min(count[o] - e0, count[o + 1] - e1);
    v4d s0{}, s1{};
    for (int i = 0; i < n; ++i) {
      s0 += pixel_of(p0 + step * i) * w0[i];
      s1 += pixel_of(p1 + step * i) * w1[i];
    }
    put(o, rgb_taps(p0, step, w0, n, count[o], e0, s0));
    put(o + 1, rgb_taps(p1, step, w1, n, count[o + 1], e1, s1));
  }
  for (; o < out_w; ++o) {
    const double* w = k + static_cast<std::ptrdiff_t>(o) * taps;
    put(o, rgb_taps(start(o), step, w, 0, count[o], ends_row(o), v4d{}));
  }
}

// acc[i] += r[i] * k over a block of M values. With M a compile-time constant and `acc` a local
// array, GCC vectorises this even at -O2.
template <typename T, int M>
inline void accumulate(typename Arith<T>::Acc* acc, const T* r, typename Arith<T>::Weight k,
                       int m) {
  using A = Arith<T>;
  if (m == M) {
    for (int i = 0; i < M; ++i) acc[i] += A::mul(r[i], k);
  } else {
    for (int i = 0; i < m; ++i) acc[i] += A::mul(r[i], k);
  }
}

// One output row from `n` input rows. Works in chunks so the accumulators stay in L1 while every
// input row is streamed once, contiguously; each value still sums its taps in order.
template <typename T>
TREVANE_VECTOR_INLINE void vertical_row(const T* const* rows, const typename Arith<T>::Weight* w,
                                        int n, T* out, int len) {
  using A = Arith<T>;
  constexpr int CHUNK = 256;
  typename A::Acc acc[CHUNK];
  for (int base = 0; base < len; base += CHUNK) {
    const int m = std::min(CHUNK, len - base);
    std::fill_n(acc, m, A::start);
    for (int t = 0; t < n; ++t) accumulate<T, CHUNK>(acc, rows[t] + base, w[t], m);
    for (int i = 0; i < m; ++i) out[base + i] = A::store(acc[i]);
  }
}

// The vertical pass over float rows, in its own function for an AVX2 copy: four double sums per
// instruction instead of two. The sums of 32 values stay in registers across all the taps (spelt
// out: as an array, GCC 12 keeps them in memory), and each still adds its taps in order.
TREVANE_SIMD_CLONES void vertical_floats(const float* const* rows, const double* w, int n,
                                         float* out, int len) {
  int base = 0;
  for (; base + 32 <= len; base += 32) {
    v4d s0{}, s1{}, s2{}, s3{}, s4{}, s5{}, s6{}, s7{};
    for (int t = 0; t < n; ++t) {
      const float* r = rows[t] + base;
      const double k = w[t];
      fast::v4f v0, v1, v2, v3, v4, v5, v6, v7;
      std::memcpy(&v0, r, sizeof v0);
      std::memcpy(&v1, r + 4, sizeof v1);
      std::memcpy(&v2, r + 8, sizeof v2);
      std::memcpy(&v3, r + 12, sizeof v3);
      std::memcpy(&v4, r + 16, sizeof v4);
      std::memcpy(&v5, r + 20, sizeof v5);
      std::memcpy(&v6, r + 24, sizeof v6);
      std::memcpy(&v7, r + 28, sizeof v7);
      s0 += widened(v0) * k;
      s1 += widened(v1) * k;
      s2 += widened(v2) * k;
      s3 += widened(v3) * k;
      s4 += widened(v4) * k;
      s5 += widened(v5) * k;
      s6 += widened(v6) * k;
      s7 += widened(v7) * k;
    }
    const fast::v4f f[8] = {narrowed(s0), narrowed(s1), narrowed(s2), narrowed(s3),
                            narrowed(s4), narrowed(s5), narrowed(s6), narrowed(s7)};
    std::memcpy(out + base, f, sizeof f);
  }
  for (int i = base; i < len; ++i) {
    double a = 0.0;
    for (int t = 0; t < n; ++t) a += static_cast<double>(rows[t][i]) * w[t];
    out[i] = static_cast<float>(a);
  }
}

template <typename T>
void vertical_pass(const T* const* rows, const typename Arith<T>::Weight* w, int n, T* out,
                   int len) {
  if constexpr (std::is_same_v<T, float>)
    vertical_floats(rows, w, n, out, len);
  else
    vertical_row<T>(rows, w, n, out, len);
}

// Rows of a raster, read where they are stored.
template <typename T, int C>
struct StoredRows {
  static constexpr bool made = false;
  const Raster<T, C>& in;
  int width() const { return in.width(); }
  int height() const { return in.height(); }
  const T* row(int y) const { return in.row(y); }
};

// 8-bit RGB rows that exist only as they are asked for, a block at a time, and are read in their
// float working form.
struct MadeRows {
  static constexpr bool made = true;
  int w, h;
  const std::function<const std::uint8_t*(int, int, std::uint8_t*)>& make;
  int width() const { return w; }
  int height() const { return h; }
  // Rows a block holds: about 256 KB, so that a turned photo's stored lines serve many rows
  // while they are in the cache, and at least 8.
  int block() const { return std::max(8, (1 << 18) / std::max(1, 3 * w)); }
};

// Both passes over one raster, or over rows made on demand (which need both passes: the passes
// alone read their input where it is stored). `extent_w`/`extent_h` describe the frame the output
// covers (see make_coeffs). A pass whose size and frame are unchanged is skipped, as the reference
// does.
template <typename T, int C, typename Rows>
Raster<T, C> separable(const Rows& in, int out_w, int out_h, float extent_w, float extent_h,
                       Filter filter) {
  using A = Arith<T>;
  const int in_w = in.width(), in_h = in.height();
  const bool need_h = out_w != in_w || extent_w != static_cast<float>(in_w);
  const bool need_v = out_h != in_h || extent_h != static_cast<float>(in_h);
  if constexpr (!Rows::made)
    if (!need_h && !need_v) return in.in.clone();

  Raster<T, C> out(out_w, out_h, uninitialised);
  Coeffs hc, vc;
  std::vector<typename A::Weight> hk, vk;
  GatherPlan plan;
  if (need_h) {
    hc = make_coeffs(in_w, extent_w, out_w, filter);
    hk = A::weights(hc);
    if constexpr (std::is_same_v<T, std::uint8_t> && C == 3)
      plan = gather_plan(hc, hk, in_w, out_w);
  }
  const auto filter_row = [&](const T* src, T* dst) {
    int from = 0;
    if constexpr (std::is_same_v<T, std::uint8_t> && C == 3) from = planned_outputs(src, dst, plan);
    if constexpr (std::is_same_v<T, float> && C == 3)
      horizontal_rgb_floats(src, in_w, dst, 3, hc.first.data(), hc.count.data(), hk.data(),
                            hc.taps, out_w, from, false);
    else
      horizontal_row<T, C>(src, dst, hc, hk, out_w, from);
  };
  if constexpr (!Rows::made) {
    if (!need_v) {
      parallel_rows(out_h, out_w, [&](int first, int last) {
        for (int y = first; y < last; ++y) filter_row(in.row(y), out.row(y));
      });
      return out;
    }
  }
  vc = make_coeffs(in_h, extent_h, out_h, filter);
  vk = A::weights(vc);
  const int len = out_w * C;

  if constexpr (!Rows::made) {
    if (!need_h) {
      parallel_rows(out_h, out_w, [&](int first, int last) {
        std::vector<const T*> rows(std::max(vc.max_count, 1));
        for (int o = first; o < last; ++o) {
          for (int t = 0; t < vc.count[o]; ++t) rows[t] = in.row(vc.first[o] + t);
          vertical_pass<T>(rows.data(), &vk[static_cast<std::size_t>(o) * vc.taps], vc.count[o],
                          out.row(o), len);
        }
      });
      return out;
    }
  }

  // Windows only move forward, so a ring as deep as the widest window holds every row the current
  // output row needs; row r lives in slot r % depth. Each band of output rows keeps its own ring
  // and filters again the few input rows its window shares with the band before.
  const int depth = std::max(vc.max_count, 1);
  parallel_rows(out_h, out_w, [&](int first, int last) {
    std::vector<const T*> rows(static_cast<std::size_t>(depth));
    std::vector<T> ring(static_cast<std::size_t>(depth) * len);
    // Made rows come a block at a time, up to the last row the band reads, into a buffer of the
    // band's own; each is converted as the horizontal pass takes it.
    const std::size_t in_len = std::size_t(in_w) * C;
    std::vector<std::uint8_t> made;
    std::vector<T> converted(Rows::made ? in_len : 0);
    const std::uint8_t* block = nullptr;
    int made_first = 0, made_n = 0;
    const int band_end = vc.first[last - 1] + vc.count[last - 1];
    const auto input_row = [&](int r) -> const T* {
      if constexpr (Rows::made) {
        if (r >= made_first + made_n) {
          made_first = r;
          made_n = std::min(in.block(), band_end - r);
          made.resize(std::size_t(made_n) * in_len);
          block = in.make(r, made_n, made.data());
        }
        float_values(block + std::size_t(r - made_first) * in_len, converted.data(), in_len);
        return converted.data();
      } else {
        return in.row(r);
      }
    };
    int next = 0;  // first input row not yet filtered horizontally
    for (int o = first; o < last; ++o) {
      const int lo = vc.first[o], n = vc.count[o];
      next = std::max(next, lo);
      for (; next < lo + n; ++next)
        filter_row(input_row(next), &ring[static_cast<std::size_t>(next % depth) * len]);
      for (int t = 0; t < n; ++t) rows[t] = &ring[static_cast<std::size_t>((lo + t) % depth) * len];
      vertical_pass<T>(rows.data(), &vk[static_cast<std::size_t>(o) * vc.taps], n, out.row(o), len);
    }
  });
  return out;
}

template <typename T, int C>
Raster<T, C> separable(const Raster<T, C>& in, int out_w, int out_h, float extent_w,
                       float extent_h, Filter filter) {
  return separable<T, C>(StoredRows<T, C>{in}, out_w, out_h, extent_w, extent_h, filter);
}

// Averages fx x fy blocks; blocks cut short by the right or bottom edge average what they have.
template <int C>
Raster<std::uint8_t, C> block_reduce(const Raster<std::uint8_t, C>& in, int fx, int fy) {
  const int in_w = in.width(), in_h = in.height();
  const int out_w = (in_w + fx - 1) / fx, out_h = (in_h + fy - 1) / fy;
  Raster<std::uint8_t, C> out(out_w, out_h);
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(out_w) * C);
  for (int oy = 0; oy < out_h; ++oy) {
    const int y0 = oy * fy, y1 = std::min(in_h, y0 + fy);
    std::fill(sums.begin(), sums.end(), 0u);
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* p = in.row(y);
      for (int ox = 0; ox < out_w; ++ox) {
        const int x0 = ox * fx, x1 = std::min(in_w, x0 + fx);
        std::uint32_t* s = &sums[static_cast<std::size_t>(ox) * C];
        for (int x = x0; x < x1; ++x)
          for (int ch = 0; ch < C; ++ch) s[ch] += p[x * C + ch];
      }
    }
    std::uint8_t* d = out.row(oy);
    for (int ox = 0; ox < out_w; ++ox) {
      const std::uint32_t n =
          static_cast<std::uint32_t>((y1 - y0) * (std::min(in_w, ox * fx + fx) - ox * fx));
      for (int ch = 0; ch < C; ++ch) {
        const std::size_t i = static_cast<std::size_t>(ox) * C + ch;
        d[i] = static_cast<std::uint8_t>((sums[i] + n / 2) / n);
      }
    }
  }
  return out;
}

void check_target(int width, int height) {
  if (width < 1 || height < 1) throw std::invalid_argument("resize: target size must be >= 1");
}

// Integer block factor for an axis: floor(ratio / 2) once the reduction ratio reaches 4.
int block_factor(int in_size, int out_size) {
  return std::max(1, static_cast<int>(static_cast<double>(in_size) / out_size / 2.0));
}

template <int C>
Raster<std::uint8_t, C> resize8(const Raster<std::uint8_t, C>& img, int width, int height,
                                Filter filter) {
  check_target(width, height);
  if (img.empty()) throw std::invalid_argument("resize: empty image");
  const int fx = block_factor(img.width(), width), fy = block_factor(img.height(), height);
  if (fx == 1 && fy == 1)
    return separable<std::uint8_t, C>(img, width, height, static_cast<float>(img.width()),
                                      static_cast<float>(img.height()), filter);
  const auto reduced = block_reduce<C>(img, fx, fy);
  // The filter pass maps the original frame, which ends inside the last (partial) block.
  const float extent_w = static_cast<float>(static_cast<double>(img.width()) / fx);
  const float extent_h = static_cast<float>(static_cast<double>(img.height()) / fy);
  return separable<std::uint8_t, C>(reduced, width, height, extent_w, extent_h, filter);
}

template <int C>
Raster<std::uint8_t, C> fit8(const Raster<std::uint8_t, C>& img, int side, Filter filter) {
  const auto [w, h] = fit_within_size(img.width(), img.height(), side);
  if (w == img.width() && h == img.height()) return img.clone();
  return resize8<C>(img, w, h, filter);
}

// Floor or ceiling of `exact`, whichever `key` scores lower (the floor on a tie), at least 1.
int round_aspect(double exact, auto key) {
  const double lo = std::floor(exact), hi = std::ceil(exact);
  const double pick = key(hi) < key(lo) ? hi : lo;  // the floor wins a tie
  return std::max(1, static_cast<int>(pick));
}

}  // namespace

std::pair<int, int> fit_within_size(int width, int height, int side) {
  if (width <= 0 || height <= 0 || (width <= side && height <= side)) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  if (aspect <= 1.0) {
    const int w =
        round_aspect(side * aspect, [&](double n) { return std::fabs(aspect - n / side); });
    return {w, side};
  }
  const int h = round_aspect(
      side / aspect, [&](double n) { return n == 0.0 ? 0.0 : std::fabs(aspect - side / n); });
  return {side, h};
}

Image8 resize(const Image8& img, int width, int height, Filter filter) {
  return resize8<3>(img, width, height, filter);
}

Plane8 resize(const Plane8& img, int width, int height, Filter filter) {
  return resize8<1>(img, width, height, filter);
}

Image8 fit_within(const Image8& img, int side, Filter filter) {
  return fit8<3>(img, side, filter);
}

Plane8 fit_within(const Plane8& img, int side, Filter filter) {
  return fit8<1>(img, side, filter);
}

Plane resize_plane(const Plane& plane, int width, int height, Filter filter) {
  check_target(width, height);
  if (plane.empty()) throw std::invalid_argument("resize_plane: empty plane");
  return separable<float, 1>(plane, width, height, static_cast<float>(plane.width()),
                             static_cast<float>(plane.height()), filter);
}

namespace {

// The working size of fit_max_side: longer side to max_side, sizes rounded half to even.
std::pair<int, int> max_side_size(int width, int height, int max_side) {
  const double s = static_cast<double>(max_side) / std::max(width, height);
  // nearbyint rounds ties to even in the default rounding mode.
  return {static_cast<int>(std::nearbyint(std::max(1.0, width * s))),
          static_cast<int>(std::nearbyint(std::max(1.0, height * s)))};
}

bool fits(int width, int height, int max_side) {
  return max_side <= 0 || std::max(width, height) <= max_side;
}

}  // namespace

Image fit_max_side(Image img, int max_side) {
  if (fits(img.width(), img.height(), max_side)) return img;
  const auto [w, h] = max_side_size(img.width(), img.height(), max_side);
  // Every channel goes through exactly the arithmetic of its own plane; running the three
  // interleaved saves extracting and restacking them.
  return separable<float, 3>(img, w, h, static_cast<float>(img.width()),
                             static_cast<float>(img.height()), Filter::lanczos);
}

Image fit_max_side(int width, int height,
                   const std::function<const std::uint8_t*(int, int, std::uint8_t*)>& rows,
                   int max_side) {
  const MadeRows made{width, height, rows};
  const auto whole = [&] {
    Image img(width, height, uninitialised);
    parallel_rows(height, width, [&](int first, int last) {
      std::vector<std::uint8_t> buffer;
      for (int y = first; y < last; y += made.block()) {
        const int n = std::min(made.block(), last - y);
        buffer.resize(std::size_t(n) * width * 3);
        float_values(rows(y, n, buffer.data()), img.row(y), buffer.size());
      }
    });
    return img;
  };
  if (fits(width, height, max_side)) return whole();
  const auto [w, h] = max_side_size(width, height, max_side);
  // A side that keeps its size skips its pass, which then reads whole rows where they lie.
  if (w == width || h == height) return fit_max_side(whole(), max_side);
  return separable<float, 3>(made, w, h, static_cast<float>(width),
                             static_cast<float>(height), Filter::lanczos);
}

// The pass across the rows as they come is `across` (the upright horizontal one for a turned
// photo, whose rows are upright columns; the vertical one otherwise); a ring as deep as its
// widest window holds the rows it still needs, row r (counted in upright order) in slot
// r % depth. Its outputs go in the order their windows complete, each as soon as it does.
struct StreamedFit::State {
  // A turned photo's upright columns are gathered in tiles this many wide, then written out row
  // by row: written one by one, each pixel of a column lands on another cache line.
  static constexpr int TILE = 8;

  StoredLayout layout;
  int stored_w = 0, stored_h = 0;
  Image out;
  Coeffs hc, vc;  // upright width to out_w, upright height to out_h
  int depth = 1;
  std::size_t ring_len = 0;  // floats in one slot
  // `converted` and `line` keep a float to spare after their row, for a pass that reads it
  // backwards (see horizontal_rgb_floats).
  std::vector<float> ring, converted, line, tile;
  std::vector<std::uint8_t> incoming;  // the next row, when this thread reduces them
  std::vector<const float*> rows;
  int pushed = 0, done = 0, in_tile = 0;
  bool converts_only = false;  // see StreamedFit::converting

  bool reversed() const { return layout.swap ? layout.reverse_x : layout.reverse_y; }
  const Coeffs& across() const { return layout.swap ? hc : vc; }
  float* slot(int r) { return &ring[static_cast<std::size_t>(r % depth) * ring_len]; }

  void push(const std::uint8_t* row) {
    if (converts_only) {
      float_values(row, out.row(pushed++), std::size_t(stored_w) * 3);
      return;
    }
    const int r = reversed() ? stored_h - 1 - pushed : pushed;
    ++pushed;
    const std::size_t len = std::size_t(stored_w) * 3;
    if (layout.swap) {
      float_values(row, slot(r), len);
    } else {
      float_values(row, converted.data(), len);
      horizontal_rgb_floats(converted.data(), stored_w, slot(r), 3, hc.first.data(),
                            hc.count.data(), hc.weights.data(), hc.taps, out.width(), 0,
                            layout.reverse_x);
    }
    const Coeffs& c = across();
    const int outputs = static_cast<int>(c.first.size());
    for (; done < outputs; ++done) {
      const int o = reversed() ? outputs - 1 - done : done;
      const int lo = c.first[o], n = c.count[o];
      if (reversed() ? lo < r : lo + n > r + 1) break;  // rows of its window still to come
      for (int t = 0; t < n; ++t) rows[t] = slot(lo + t);
      const double* w = &c.weights[static_cast<std::size_t>(o) * c.taps];
      if (layout.swap)
        column(o, w, n, static_cast<int>(len));
      else
        vertical_floats(rows.data(), w, n, out.row(o), out.width() * 3);
    }
  }

  // Upright column o, along the stored rows its window holds: its upright rows' horizontal sums,
  // then their vertical pass, into its place in the tile.
  void column(int o, const double* w, int n, int len) {
    vertical_floats(rows.data(), w, n, line.data(), len);
    const int base = o / TILE * TILE, width = std::min(TILE, out.width() - base);
    horizontal_rgb_floats(line.data(), stored_w, &tile[std::size_t(o - base) * 3], TILE * 3,
                          vc.first.data(), vc.count.data(), vc.weights.data(), vc.taps,
                          out.height(), 0, layout.reverse_y);
    if (++in_tile < width) return;
    // A whole tile's rows are copied at a constant size, which the compiler turns into a few
    // vector moves: a call to memcpy for each of some 750,000 pieces took 3 % of a photo.
    for (int y = 0; y < out.height(); ++y) {
      float* to = out.row(y) + std::size_t(base) * 3;
      const float* from = &tile[std::size_t(y) * TILE * 3];
      if (width == TILE)
        std::memcpy(to, from, TILE * 3 * sizeof(float));
      else
        std::memcpy(to, from, std::size_t(width) * 3 * sizeof(float));
    }
    in_tile = 0;
  }
};

std::unique_ptr<StreamedFit> StreamedFit::make(int stored_width, int stored_height,
                                               StoredLayout layout, int max_side) {
  const int up_w = layout.swap ? stored_height : stored_width;
  const int up_h = layout.swap ? stored_width : stored_height;
  if (stored_width <= 0 || stored_height <= 0 || fits(up_w, up_h, max_side)) return nullptr;
  const auto [w, h] = max_side_size(up_w, up_h, max_side);
  if (w == up_w || h == up_h) return nullptr;
  auto s = std::make_unique<State>();
  s->layout = layout;
  s->stored_w = stored_width;
  s->stored_h = stored_height;
  s->out = Image(w, h, uninitialised);
  s->hc = make_coeffs(up_w, static_cast<float>(up_w), w, Filter::lanczos);
  s->vc = make_coeffs(up_h, static_cast<float>(up_h), h, Filter::lanczos);
  s->depth = std::max(s->across().max_count, 1);
  s->ring_len = layout.swap ? std::size_t(stored_width) * 3 : std::size_t(w) * 3;
  s->ring.resize(s->ring_len * static_cast<std::size_t>(s->depth));
  s->rows.resize(static_cast<std::size_t>(s->depth));
  if (layout.swap) {
    s->line.resize(std::size_t(stored_width) * 3 + 1);
    s->tile.resize(std::size_t(h) * State::TILE * 3);
  } else {
    s->converted.resize(std::size_t(stored_width) * 3 + 1);
  }
  return std::unique_ptr<StreamedFit>(new StreamedFit(std::move(s)));
}

std::unique_ptr<StreamedFit> StreamedFit::converting(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  auto s = std::make_unique<State>();
  s->stored_w = width;
  s->stored_h = height;
  s->out = Image(width, height, uninitialised);
  s->converts_only = true;
  return std::unique_ptr<StreamedFit>(new StreamedFit(std::move(s)));
}

// Rows go to the reducing thread in batches (one row at a time, waking it would cost more than
// their work), and a few batches at most wait for it, so the decoder never runs far ahead.
struct StreamedFit::Handoff {
  static constexpr int BATCH = 16;
  static constexpr std::size_t QUEUED = 4;
  struct Batch {
    std::vector<std::uint8_t> bytes;
    int rows = 0;
  };

  std::size_t row_bytes;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Batch> full;
  std::vector<Batch> spare;
  Batch filling;
  bool closed = false;
  std::exception_ptr error;
  std::thread worker;

  explicit Handoff(State& s) : row_bytes(std::size_t(s.stored_w) * 3) {
    filling.bytes.resize(BATCH * row_bytes);
    worker = std::thread([this, &s] { run(s); });
  }
  ~Handoff() {
    {
      std::lock_guard guard(lock);
      closed = true;
      full.clear();  // given up: what is left need not be reduced
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
  }

  void run(State& s) {
    for (;;) {
      Batch b;
      {
        std::unique_lock held(lock);
        changed.wait(held, [&] { return !full.empty() || closed; });
        if (full.empty()) return;
        b = std::move(full.front());
        full.pop_front();
      }
      changed.notify_all();
      try {
        for (int r = 0; r < b.rows; ++r) s.push(b.bytes.data() + std::size_t(r) * row_bytes);
      } catch (...) {
        std::lock_guard guard(lock);
        error = std::current_exception();
        full.clear();
        closed = true;
      }
      changed.notify_all();
      std::lock_guard guard(lock);
      spare.push_back(std::move(b));
    }
  }

  std::uint8_t* next_row() { return filling.bytes.data() + std::size_t(filling.rows) * row_bytes; }
  void push_next() {
    if (++filling.rows == BATCH) send();
  }

  void send() {
    std::unique_lock held(lock);
    changed.wait(held, [&] { return full.size() < QUEUED || error; });
    if (error) std::rethrow_exception(error);
    full.push_back(std::move(filling));
    if (spare.empty()) {
      filling = Batch{std::vector<std::uint8_t>(BATCH * row_bytes), 0};
    } else {
      filling = std::move(spare.back());
      spare.pop_back();
      filling.rows = 0;
    }
    held.unlock();
    changed.notify_all();
  }

  void close() {
    if (filling.rows > 0) send();
    {
      std::lock_guard guard(lock);
      closed = true;
    }
    changed.notify_all();
    worker.join();
    if (error) std::rethrow_exception(error);
  }
};

StreamedFit::StreamedFit(std::unique_ptr<State> state) : s_(std::move(state)) {
  if (pixel_threads() > 1) {
    try {
      handoff_ = std::make_unique<Handoff>(*s_);
    } catch (const std::system_error&) {
      // No thread to be had: the rows are reduced as they come, on this one.
    }
  }
  if (!handoff_) s_->incoming.resize(std::size_t(s_->stored_w) * 3);
}
StreamedFit::~StreamedFit() = default;

std::uint8_t* StreamedFit::next_row() {
  return handoff_ ? handoff_->next_row() : s_->incoming.data();
}

void StreamedFit::push_next() {
  if (given_ == s_->stored_h) throw std::logic_error("StreamedFit: more rows than stored");
  ++given_;
  if (handoff_)
    handoff_->push_next();
  else
    s_->push(s_->incoming.data());
}

Image StreamedFit::finish() {
  if (given_ != s_->stored_h) throw std::logic_error("StreamedFit: rows still to come");
  if (handoff_) {
    handoff_->close();
    handoff_.reset();
  }
  return std::move(s_->out);
}

}  // namespace trevane::develop
