// The depthwise kernel. One output row at a time: for each group of eight channels, the bias and
// the nine weights sit in registers while the row's pixels pass, each nine loads straight from
// the three input rows and nine multiply-adds. Pixels whose window reaches past an edge of the
// input take their taps one by one, zeros where the window is outside.
#include "scene/nn/depthwise.hpp"

#include <pthreadpool.h>

#include <algorithm>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TREVANE_DEPTHWISE_KERNEL 1
#else
#define TREVANE_DEPTHWISE_KERNEL 0
#endif

namespace trevane::scene::nn {

namespace {

#if TREVANE_DEPTHWISE_KERNEL

alignas(32) constexpr float kZeros[8] = {};
// What a piece of a row may read: about 24 KB of the 32 KB first-level cache.
constexpr int64_t kWindowBytes = 24 * 1024;

// Output pixels [from, to) of one row for channels c0 .. c0 + 7. `rows` are the input rows of the
// window's three lines (null outside the input). With `inside` every tap of these pixels lies in
// the input and is read without a test.
template <bool inside>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void pixels(
    const Window& g, const float* const* rows, int64_t c0, int64_t channels, const __m256* wk,
    __m256 bias, __m256 lo, __m256 hi, int64_t from, int64_t to, float* out) {
  for (int64_t ox = from; ox < to; ++ox) {
    const int64_t x0 = ox * g.sw - g.pad_left;
    __m256 acc = bias;
#pragma GCC unroll 3
    for (int kx = 0; kx < 3; ++kx) {
      const int64_t ix = x0 + kx;
      const int64_t at = ix * channels + c0;
      const bool column = inside || (ix >= 0 && ix < g.w);
#pragma GCC unroll 3
      for (int ky = 0; ky < 3; ++ky) {
        const float* p = inside ? rows[ky] + at : column && rows[ky] ? rows[ky] + at : kZeros;
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(p), wk[3 * kx + ky], acc);
      }
    }
    _mm256_storeu_ps(out + ox * channels + c0, _mm256_min_ps(_mm256_max_ps(acc, lo), hi));
  }
}

[[gnu::target("avx2,fma")]] void output_row(const DepthwiseWeights& w, const Window& g,
                                            const float* in, int64_t b, int64_t oy, float* out) {
  const int64_t channels = w.channels;
  const float* rows[3];
  bool all_rows = true;
  for (int ky = 0; ky < 3; ++ky) {
    const int64_t iy = oy * g.sh - g.pad_top + ky;
    rows[ky] = iy >= 0 && iy < g.h ? in + (b * g.h + iy) * g.w * channels : nullptr;
    all_rows = all_rows && rows[ky];
  }
  // The pixels whose three columns all lie in the input: x0 >= 0 and x0 + 2 < g.w, none when the
  // input is narrower than the window (division would round that negative span up to zero).
  const int64_t span = g.w - 3 + g.pad_left;
  int64_t first = all_rows ? (g.pad_left + g.sw - 1) / g.sw : g.ow;
  int64_t last = all_rows && span >= 0 ? span / g.sw + 1 : 0;
  last = std::min(last, g.ow);
  first = std::min(first, last);
  const __m256 lo = _mm256_broadcast_ss(&w.lo), hi = _mm256_broadcast_ss(&w.hi);
  // The row in pieces whose window (three input rows) stays in the first-level cache while every
  // group of channels passes over it.
  const int64_t piece =
      std::max<int64_t>(8, (kWindowBytes / (12 * channels) - 2) / std::max<int64_t>(g.sw, 1));
  for (int64_t x0 = 0; x0 < g.ow; x0 += piece) {
    const int64_t x1 = std::min(x0 + piece, g.ow);
    const int64_t a = std::clamp(first, x0, x1), z = std::clamp(last, a, x1);
    for (int64_t c0 = 0; c0 < channels; c0 += 8) {
      __m256 wk[9];
      for (int t = 0; t < 9; ++t) wk[t] = _mm256_loadu_ps(w.taps.data() + t * channels + c0);
      const __m256 bias = _mm256_loadu_ps(w.bias.data() + c0);
      pixels<false>(g, rows, c0, channels, wk, bias, lo, hi, x0, a, out);
      pixels<true>(g, rows, c0, channels, wk, bias, lo, hi, a, z, out);
      pixels<false>(g, rows, c0, channels, wk, bias, lo, hi, z, x1, out);
    }
  }
}

#endif

// As for the matrix-product kernel and in XNNPACK's operators: denormal values count as zero,
// and the pool's threads sleep once the layer is done.
constexpr uint32_t kFlags = PTHREADPOOL_FLAG_DISABLE_DENORMALS | PTHREADPOOL_FLAG_YIELD_WORKERS;

}  // namespace

bool depthwise_kernel_takes(int64_t kh, int64_t kw, int64_t sh, int64_t sw, int64_t dh, int64_t dw,
                            int64_t channels, int64_t multiplier) {
#if TREVANE_DEPTHWISE_KERNEL
  static const bool cpu = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const int64_t most = sh == 1 && sw == 1 ? 96 : 48;
  return cpu && kh == 3 && kw == 3 && dh == 1 && dw == 1 && multiplier == 1 && channels > 0 &&
         channels % 8 == 0 && channels <= most;
#else
  (void)kh, (void)kw, (void)sh, (void)sw, (void)dh, (void)dw, (void)channels, (void)multiplier;
  return false;
#endif
}

DepthwiseWeights pack_depthwise(const float* filter, const float* bias, int64_t channels, float lo,
                                float hi) {
  DepthwiseWeights p;
  p.channels = channels;
  p.lo = lo;
  p.hi = hi;
  p.bias.assign(bias, bias + channels);
  p.taps.resize(static_cast<size_t>(9 * channels));
  for (int kx = 0; kx < 3; ++kx)
    for (int ky = 0; ky < 3; ++ky)
      std::copy_n(filter + (ky * 3 + kx) * channels, channels,
                  p.taps.begin() + (3 * kx + ky) * channels);
  return p;
}

void run_depthwise(const DepthwiseWeights& w, const Window& g, const float* in, float* out,
                   pthreadpool* threads) {
#if TREVANE_DEPTHWISE_KERNEL
  const auto one = [&](size_t k) {
    const int64_t b = static_cast<int64_t>(k) / g.oh, oy = static_cast<int64_t>(k) % g.oh;
    output_row(w, g, in, b, oy, out + (b * g.oh + oy) * g.ow * w.channels);
  };
  pthreadpool_parallelize_1d(threads, one, static_cast<size_t>(g.n * g.oh), kFlags);
#else
  (void)w, (void)g, (void)in, (void)out, (void)threads;
#endif
}

}  // namespace trevane::scene::nn
