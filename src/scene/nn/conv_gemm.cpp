// The convolutions' matrix-product kernel. A block of output rows times one column panel is held
// in registers while the filter rows stream through: 6 rows x 16 columns (twelve accumulators,
// two weight vectors and one broadcast input: 15 of the 16 AVX registers), 4 rows x 24 columns
// for a last panel of 17 to 24 (twelve accumulators, three weights, one input), or 8 rows x 8
// columns for a narrow last panel. Rows are taken in chunks whose inputs stay in the first-level cache
// while every panel passes over them; a window's taps are gathered a chunk at a time, so the
// gathered copy never grows past one chunk. A short last block repeats its last row; the
// repeated results land on that row again, with the same values.
#include "scene/nn/conv_gemm.hpp"

#include <pthreadpool.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TREVANE_GEMM_KERNEL 1
#else
#define TREVANE_GEMM_KERNEL 0
#endif

namespace trevane::scene::nn {

namespace {

constexpr int64_t kWide = 16, kNarrow = 8, kLast = 24;

// Width of the panel starting at column `c0`: 16, except a last one of 8 where 8 or fewer columns
// remain and of 24 where 17 to 24 do (a panel of 16 and one of 8 would leave the 8 to the narrow
// block, whose loads outnumber its multiply-adds).
int64_t panel_width(int64_t cout, int64_t c0) {
  const int64_t left = cout - c0;
  return left <= kNarrow ? kNarrow : left > kWide && left <= kLast ? kLast : kWide;
}

#if TREVANE_GEMM_KERNEL

// MR rows x NV vectors of 8 columns; `tail` is how many columns of the last vector are stored.
// The clamp comes through memory: bounds passed in registers would hold two of the registers
// the loop needs for the whole loop.
template <int MR, int NV>
[[gnu::target("avx2,fma")]] void block(const float* const* a, int64_t k, const float* panel,
                                       float* const* c, int tail, const GemmWeights& p) {
  __m256 acc[MR][NV];
#pragma GCC unroll 3
  for (int j = 0; j < NV; ++j) {
    const __m256 b = _mm256_loadu_ps(panel + 8 * j);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) acc[r][j] = b;
  }
  const float* w = panel + 8 * NV;
  for (int64_t kk = 0; kk < k; ++kk, w += 8 * NV) {
    __m256 b[NV];
#pragma GCC unroll 3
    for (int j = 0; j < NV; ++j) b[j] = _mm256_loadu_ps(w + 8 * j);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      const __m256 x = _mm256_broadcast_ss(a[r] + kk);
#pragma GCC unroll 3
      for (int j = 0; j < NV; ++j) acc[r][j] = _mm256_fmadd_ps(x, b[j], acc[r][j]);
    }
  }
  const __m256 vlo = _mm256_broadcast_ss(&p.lo), vhi = _mm256_broadcast_ss(&p.hi);
  const __m256i mask =
      _mm256_cmpgt_epi32(_mm256_set1_epi32(tail), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 3
    for (int j = 0; j < NV; ++j) {
      const __m256 v = _mm256_min_ps(_mm256_max_ps(acc[r][j], vlo), vhi);
      if (j + 1 < NV || tail == 8) {
        _mm256_storeu_ps(c[r] + 8 * j, v);
      } else {
        _mm256_maskstore_ps(c[r] + 8 * j, mask, v);
      }
    }
  }
}

// Every block of MR of the `rows` rows times the panel at column `c0`.
template <int MR, int NV>
[[gnu::target("avx2,fma")]] void panel_rows(const GemmWeights& w, const float* panel, int64_t c0,
                                            const float* in, int64_t rows, float* out) {
  const int tail = static_cast<int>(std::min<int64_t>(w.cout - c0 - 8 * (NV - 1), 8));
  const float* a[MR];
  float* c[MR];
  for (int64_t m = 0; m < rows; m += MR) {
    for (int r = 0; r < MR; ++r) {
      const int64_t row = std::min<int64_t>(m + r, rows - 1);
      a[r] = in + row * w.rows;
      c[r] = out + row * w.cout + c0;
    }
    block<MR, NV>(a, w.rows, panel, c, tail, w);
  }
}

#endif

// Denormal inputs and results count as zero, as in XNNPACK, whose operators run with the
// processor set so; the pool's threads sleep once the layer is done.
constexpr uint32_t kFlags = PTHREADPOOL_FLAG_DISABLE_DENORMALS | PTHREADPOOL_FLAG_YIELD_WORKERS;

// Rows per chunk: about 16 KB of inputs, in whole blocks of either height.
int64_t chunk_rows(const GemmWeights& w) {
  return std::max<int64_t>(24, 4096 / w.rows / 24 * 24);
}

// `n` floats from `src` to `dst`, returning the end of the copy. The runs are a window row's taps,
// a few dozen floats at most, which a call to memmove costs more than copying: fixed-size pieces
// the compiler turns into vector moves, and the last few one by one.
inline float* copy_run(const float* src, int64_t n, float* dst) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) std::memcpy(dst + i, src + i, 8 * sizeof(float));
  if (i + 4 <= n) {
    std::memcpy(dst + i, src + i, 4 * sizeof(float));
    i += 4;
  }
  switch (n - i) {
    case 3:
      dst[i + 2] = src[i + 2];
      [[fallthrough]];
    case 2:
      dst[i + 1] = src[i + 1];
      [[fallthrough]];
    case 1:
      dst[i] = src[i];
      break;
    default:
      break;
  }
  return dst + n;
}

// One chunk of `rows` contiguous input rows through every panel.
void run_chunk(const GemmWeights& w, const float* in, int64_t rows, float* out) {
#if TREVANE_GEMM_KERNEL
  const float* panel = w.panels.data();
  for (int64_t c0 = 0; c0 < w.cout; c0 += panel_width(w.cout, c0)) {
    switch (panel_width(w.cout, c0)) {
      case kWide:
        panel_rows<6, 2>(w, panel, c0, in, rows, out);
        break;
      case kLast:
        panel_rows<4, 3>(w, panel, c0, in, rows, out);
        break;
      default:
        panel_rows<8, 1>(w, panel, c0, in, rows, out);
    }
    panel += (w.rows + 1) * panel_width(w.cout, c0);
  }
#else
  (void)w, (void)in, (void)rows, (void)out;
#endif
}

}  // namespace

bool gemm_kernel_available() {
#if TREVANE_GEMM_KERNEL
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#else
  return false;
#endif
}

GemmWeights pack_gemm(const float* filter, const float* bias, int64_t rows, int64_t cout, float lo,
                      float hi) {
  GemmWeights p;
  p.rows = rows;
  p.cout = cout;
  p.lo = lo;
  p.hi = hi;
  int64_t size = 0;
  for (int64_t c0 = 0; c0 < cout; c0 += panel_width(cout, c0))
    size += (rows + 1) * panel_width(cout, c0);
  p.panels.assign(static_cast<size_t>(size), 0.0f);
  float* dst = p.panels.data();
  for (int64_t c0 = 0; c0 < cout; c0 += panel_width(cout, c0)) {
    const int64_t nr = panel_width(cout, c0), n = std::min(nr, cout - c0);
    std::memcpy(dst, bias + c0, static_cast<size_t>(n) * sizeof(float));
    dst += nr;
    for (int64_t i = 0; i < rows; ++i, dst += nr)
      std::memcpy(dst, filter + i * cout + c0, static_cast<size_t>(n) * sizeof(float));
  }
  return p;
}

void run_gemm(const GemmWeights& w, const float* in, int64_t pixels, float* out,
              pthreadpool* threads) {
  const int64_t chunk = chunk_rows(w);
  const auto one = [&](size_t k) {
    const int64_t m0 = static_cast<int64_t>(k) * chunk;
    run_chunk(w, in + m0 * w.rows, std::min(chunk, pixels - m0), out + m0 * w.cout);
  };
  pthreadpool_parallelize_1d(threads, one, static_cast<size_t>((pixels + chunk - 1) / chunk),
                             kFlags);
}

void run_window_gemm(const GemmWeights& w, const Window& g, const float* in, float* out,
                     pthreadpool* threads) {
  const int64_t pixels = g.n * g.oh * g.ow, chunk = chunk_rows(w);
  const auto one = [&](size_t k) {
    // Each chunk gathers into a copy of its own (about 16 KB), whichever thread runs it.
    std::vector<float> gathered(static_cast<size_t>(chunk * w.rows));
    float* const taps = gathered.data();
    const int64_t m0 = static_cast<int64_t>(k) * chunk;
    const int64_t rows = std::min(chunk, pixels - m0);
    float* dst = taps;
    // The output pixel's place, stepped along with it rather than divided out of m each time.
    int64_t b = m0 / (g.oh * g.ow), oy = m0 / g.ow % g.oh, ox = m0 % g.ow;
    for (int64_t m = m0; m < m0 + rows; ++m) {
      const int64_t x0 = ox * g.sw - g.pad_left;
      // Taps side by side in the input are copied as one run: all of a window row's when the
      // row lies inside the input and is not dilated, else one tap at a time.
      const bool whole_rows = g.dw == 1 && x0 >= 0 && x0 + g.kw <= g.w;
      for (int64_t ky = 0; ky < g.kh; ++ky) {
        const int64_t iy = oy * g.sh - g.pad_top + ky * g.dh;
        const bool row_inside = iy >= 0 && iy < g.h;
        if (row_inside && whole_rows) {
          dst = copy_run(in + ((b * g.h + iy) * g.w + x0) * g.cin, g.kw * g.cin, dst);
          continue;
        }
        for (int64_t kx = 0; kx < g.kw; ++kx) {
          const int64_t ix = x0 + kx * g.dw;
          if (row_inside && ix >= 0 && ix < g.w) {
            dst = copy_run(in + ((b * g.h + iy) * g.w + ix) * g.cin, g.cin, dst);
          } else {
            dst = std::fill_n(dst, g.cin, 0.0f);
          }
        }
      }
      if (++ox == g.ow) {
        ox = 0;
        if (++oy == g.oh) oy = 0, ++b;
      }
    }
    run_chunk(w, taps, rows, out + m0 * w.cout);
  };
  pthreadpool_parallelize_1d(threads, one, static_cast<size_t>((pixels + chunk - 1) / chunk),
                             kFlags);
}

}  // namespace trevane::scene::nn
