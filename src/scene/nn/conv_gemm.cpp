// The convolutions' matrix-product kernel. A block of output rows times one column panel is held
// in registers while the filter rows stream through: 6 rows x 16 columns (twelve accumulators,
// two weight vectors and one broadcast input: 15 of the 16 AVX registers), 4 rows x 24 columns
// for a last panel of 17 to 24 (twelve accumulators, three weights, one input), or 8 rows x 8
// columns for a narrow last panel. Rows are taken in chunks whose inputs stay in the first-level
// cache while every panel passes over them. A window's taps are read in place, one run per window
// row, except where the window reaches past the input: those pixels' taps are gathered a chunk at a
// time, so the gathered copy never grows past one chunk. A short last block repeats its last row;
// the repeated results land on that row again, with the same values.
#include "scene/nn/conv_gemm.hpp"

#include <pthreadpool.h>

#include <algorithm>
#include <cstring>
#include <memory>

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

// A chunk's rows as the kernel reads them. Contiguous: row i is `run` values at in + i * run.
struct Contiguous {
  const float* in;
  int64_t rows, run;
  static constexpr int64_t segs = 1;
  const float* start(int64_t row, int64_t) const { return in + row * run; }
};

// Runs: row i is the `segs` runs of `run` values starting at starts[i * segs], ...,
// starts[i * segs + segs - 1], in that order.
struct Runs {
  const float* const* starts;
  int64_t rows, segs, run;
  const float* start(int64_t row, int64_t s) const { return starts[row * segs + s]; }
};

#if TREVANE_GEMM_KERNEL

// MR rows x NV vectors of 8 columns; `tail` is how many columns of the last vector are stored.
// Row r is row[r] of `in`, whose values come in runs: one whole row of a plain product, or a
// window row's taps each, read where they lie in the input. The clamp comes through memory: bounds
// passed in registers would hold two of the registers the loop needs for the whole loop.
template <int MR, int NV, class Rows>
[[gnu::target("avx2,fma")]] void block(const Rows& in, const int64_t* row, const float* panel,
                                       float* const* c, const float* const* res, int tail,
                                       const GemmWeights& p, const Epilogue& after) {
  __m256 acc[MR][NV];
#pragma GCC unroll 3
  for (int j = 0; j < NV; ++j) {
    const __m256 b = _mm256_loadu_ps(panel + 8 * j);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) acc[r][j] = b;
  }
  const float* w = panel + 8 * NV;
  for (int64_t s = 0; s < in.segs; ++s) {
    const float* x[MR];
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) x[r] = in.start(row[r], s);
    for (int64_t kk = 0; kk < in.run; ++kk, w += 8 * NV) {
      __m256 b[NV];
#pragma GCC unroll 3
      for (int j = 0; j < NV; ++j) b[j] = _mm256_loadu_ps(w + 8 * j);
#pragma GCC unroll 8
      for (int r = 0; r < MR; ++r) {
        const __m256 v = _mm256_broadcast_ss(x[r] + kk);
#pragma GCC unroll 3
        for (int j = 0; j < NV; ++j) acc[r][j] = _mm256_fmadd_ps(v, b[j], acc[r][j]);
      }
    }
  }
  const __m256 vlo = _mm256_broadcast_ss(&p.lo), vhi = _mm256_broadcast_ss(&p.hi);
  const __m256i mask =
      _mm256_cmpgt_epi32(_mm256_set1_epi32(tail), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const bool more = res || after.hard_swish;
  if (more) {
    const __m256 alo = _mm256_broadcast_ss(&after.lo), ahi = _mm256_broadcast_ss(&after.hi);
    const __m256 scale = _mm256_broadcast_ss(&after.scale),
                 shift = _mm256_broadcast_ss(&after.shift);
    const __m256 zero = _mm256_setzero_ps(), six = _mm256_set1_ps(6.0f);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 3
      for (int j = 0; j < NV; ++j) {
        __m256 v = _mm256_min_ps(_mm256_max_ps(acc[r][j], vlo), vhi);
        if (res) {
          const __m256 x = j + 1 < NV || tail == 8 ? _mm256_loadu_ps(res[r] + 8 * j)
                                                   : _mm256_maskload_ps(res[r] + 8 * j, mask);
          v = _mm256_min_ps(ahi, _mm256_max_ps(alo, _mm256_add_ps(v, x)));
        }
        // (v * scale) * std::min(std::max(v + shift, 0), 6), each min and max as std's.
        if (after.hard_swish)
          v = _mm256_mul_ps(_mm256_mul_ps(v, scale),
                            _mm256_min_ps(six, _mm256_max_ps(zero, _mm256_add_ps(v, shift))));
        acc[r][j] = v;
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 3
    for (int j = 0; j < NV; ++j) {
      const __m256 v = more ? acc[r][j] : _mm256_min_ps(_mm256_max_ps(acc[r][j], vlo), vhi);
      if (j + 1 < NV || tail == 8) {
        _mm256_storeu_ps(c[r] + 8 * j, v);
      } else {
        _mm256_maskstore_ps(c[r] + 8 * j, mask, v);
      }
    }
  }
}

// Every block of MR of the chunk's rows times the panel at column `c0`.
template <int MR, int NV, class Rows>
[[gnu::target("avx2,fma")]] void panel_rows(const GemmWeights& w, const float* panel, int64_t c0,
                                            const Rows& in, float* out, const Epilogue& after,
                                            const float* res_rows) {
  const int tail = static_cast<int>(std::min<int64_t>(w.cout - c0 - 8 * (NV - 1), 8));
  int64_t row[MR];
  float* c[MR];
  const float* res[MR];
  for (int64_t m = 0; m < in.rows; m += MR) {
    for (int r = 0; r < MR; ++r) {
      row[r] = std::min<int64_t>(m + r, in.rows - 1);
      c[r] = out + row[r] * w.cout + c0;
      res[r] = res_rows ? res_rows + row[r] * w.cout + c0 : nullptr;
    }
    block<MR, NV>(in, row, panel, c, res_rows ? res : nullptr, tail, w, after);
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

// One chunk of rows through every panel; `res_rows`, the residual's rows of the chunk, or null.
template <class Rows>
void run_chunk(const GemmWeights& w, const Rows& in, float* out, const Epilogue& after,
               const float* res_rows) {
#if TREVANE_GEMM_KERNEL
  const float* panel = w.panels.data();
  for (int64_t c0 = 0; c0 < w.cout; c0 += panel_width(w.cout, c0)) {
    switch (panel_width(w.cout, c0)) {
      case kWide:
        panel_rows<6, 2>(w, panel, c0, in, out, after, res_rows);
        break;
      case kLast:
        panel_rows<4, 3>(w, panel, c0, in, out, after, res_rows);
        break;
      default:
        panel_rows<8, 1>(w, panel, c0, in, out, after, res_rows);
    }
    panel += (w.rows + 1) * panel_width(w.cout, c0);
  }
#else
  (void)w, (void)in, (void)out, (void)after, (void)res_rows;
#endif
}

// The taps of a window that reaches past the input (or is dilated), copied to `dst` with zeros
// outside; at[ky] is where window row ky's taps begin there.
void gather_window(const Window& g, const float* in, int64_t b, int64_t y0, int64_t x0, float* dst,
                   const float** at) {
  for (int64_t ky = 0; ky < g.kh; ++ky) {
    at[ky] = dst;
    const int64_t iy = y0 + ky * g.dh;
    const bool row_inside = iy >= 0 && iy < g.h;
    for (int64_t kx = 0; kx < g.kw; ++kx) {
      const int64_t ix = x0 + kx * g.dw;
      if (row_inside && ix >= 0 && ix < g.w) {
        dst = std::copy_n(in + ((b * g.h + iy) * g.w + ix) * g.cin, g.cin, dst);
      } else {
        dst = std::fill_n(dst, g.cin, 0.0f);
      }
    }
  }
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
              pthreadpool* threads, const Epilogue& after) {
  const int64_t chunk = chunk_rows(w);
  const auto one = [&](size_t k) {
    const int64_t m0 = static_cast<int64_t>(k) * chunk;
    run_chunk(w, Contiguous{in + m0 * w.rows, std::min(chunk, pixels - m0), w.rows},
              out + m0 * w.cout, after, after.add ? after.add + m0 * w.cout : nullptr);
  };
  pthreadpool_parallelize_1d(threads, one, static_cast<size_t>((pixels + chunk - 1) / chunk),
                             kFlags);
}

void run_window_gemm(const GemmWeights& w, const Window& g, const float* in, float* out,
                     pthreadpool* threads, const Epilogue& after) {
  const int64_t pixels = g.n * g.oh * g.ow, chunk = chunk_rows(w);
  const auto one = [&](size_t k) {
    const int64_t m0 = static_cast<int64_t>(k) * chunk;
    const int64_t rows = std::min(chunk, pixels - m0);
    // The bounds as locals: the pointers stored below could otherwise be taken to change them.
    const int64_t h = g.h, wd = g.w, cin = g.cin, kh = g.kh, kw = g.kw, dh = g.dh;
    const int64_t row_step = dh * wd * cin, last_row = (kh - 1) * dh;
    std::unique_ptr<const float*[]> starts(new const float*[static_cast<size_t>(rows * kh)]);
    std::unique_ptr<float[]> gathered;
    // Output columns [lo, hi) have their windows' columns inside the input.
    const int64_t lo = std::min(g.ow, (g.pad_left + g.sw - 1) / g.sw);
    const int64_t reach = wd - kw + g.pad_left;  // the last x0 + pad_left a window fits at
    const int64_t hi = reach < 0 ? lo : std::max(lo, std::min(g.ow, reach / g.sw + 1));
    // The chunk's rows, output row by output row.
    for (int64_t i = 0; i < rows;) {
      const int64_t m = m0 + i, b = m / (g.oh * g.ow), oy = m / g.ow % g.oh, ox0 = m % g.ow;
      const int64_t span = std::min(rows - i, g.ow - ox0), y0 = oy * g.sh - g.pad_top;
      const bool rows_inside = g.dw == 1 && y0 >= 0 && y0 + last_row < h;
      const float* row = rows_inside ? in + (b * h + y0) * wd * cin : nullptr;
      for (int64_t ox = ox0; ox < ox0 + span; ++ox, ++i) {
        const int64_t x0 = ox * g.sw - g.pad_left;
        const float** at = starts.get() + i * kh;
        if (rows_inside && ox >= lo && ox < hi) {
          const float* p = row + x0 * cin;
          for (int64_t ky = 0; ky < kh; ++ky, p += row_step) at[ky] = p;
        } else {
          if (!gathered) gathered.reset(new float[static_cast<size_t>(chunk * w.rows)]);
          gather_window(g, in, b, y0, x0, gathered.get() + i * w.rows, at);
        }
      }
    }
    run_chunk(w, Runs{starts.get(), rows, kh, kw * cin}, out + m0 * w.cout, after,
              after.add ? after.add + m0 * w.cout : nullptr);
  };
  pthreadpool_parallelize_1d(threads, one, static_cast<size_t>((pixels + chunk - 1) / chunk),
                             kFlags);
}

}  // namespace trevane::scene::nn
