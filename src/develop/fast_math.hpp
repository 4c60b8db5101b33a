// Branch-free single-precision log2, exp2 and pow on 4-lane vectors for the per-pixel tone loops
// (GCC/Clang vector extensions: plain SSE2 on x86-64, NEON on ARM, no intrinsics), and the few
// helpers those loops share. Accuracy is about 2e-7 relative for pow over the ranges the tone
// engine uses: the order of single-precision rounding, far below one 8-bit output step.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The hottest per-pixel loops are compiled twice, for AVX2 and for any x86-64, and the right copy
// is picked once when the program loads (GCC function multiversioning): the package runs on any
// x86-64, most machines it meets have AVX2. Both copies compute the same values (no fused
// multiply-add contraction in ISO C++ mode), so output never depends on the machine.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__SANITIZE_ADDRESS__)
#define TREVANE_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TREVANE_SIMD_CLONES
#endif

namespace trevane::develop::fast {

typedef float v4f __attribute__((vector_size(16)));
typedef std::int32_t v4i __attribute__((vector_size(16)));

inline v4f splat(float x) {
  return v4f{x, x, x, x};
}
inline v4f vmin(v4f a, v4f b) {
  return a < b ? a : b;
}
inline v4f vmax(v4f a, v4f b) {
  return a > b ? a : b;
}
// Whether any lane of a comparison result is set.
inline bool any(v4i mask) {
  return (mask[0] | mask[1] | mask[2] | mask[3]) != 0;
}
// A NaN becomes lo.
inline v4f vclamp(v4f x, float lo, float hi) {
  return vmin(vmax(x, splat(lo)), splat(hi));
}
// Four consecutive floats, any alignment.
inline v4f load(const float* p) {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, v4f v) {
  std::memcpy(p, &v, sizeof v);
}

// Four interleaved RGB pixels (12 floats) as three channel vectors and back, by shuffles: filling
// a vector lane by lane through memory stalls on every load that follows.
inline void deinterleave3(const float* p, v4f& r, v4f& g, v4f& b) {
  const v4f x = load(p), y = load(p + 4), z = load(p + 8);  // r0g0b0r1 g1b1r2g2 b2r3g3b3
  r = __builtin_shufflevector(__builtin_shufflevector(x, y, 0, 3, 6, 6), z, 0, 1, 2, 5);
  g = __builtin_shufflevector(__builtin_shufflevector(x, y, 1, 4, 7, 7), z, 0, 1, 2, 6);
  b = __builtin_shufflevector(__builtin_shufflevector(x, y, 2, 5, 5, 5), z, 0, 1, 4, 7);
}

// Rows of a 4 x 4 block become its columns.
inline void transpose4(v4f& a, v4f& b, v4f& c, v4f& d) {
  const v4f t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5),
            t1 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const v4f t2 = __builtin_shufflevector(a, b, 2, 6, 3, 7),
            t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
  c = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
}

inline void interleave3(float* p, v4f r, v4f g, v4f b) {
  store(p, __builtin_shufflevector(__builtin_shufflevector(r, g, 0, 4, 1, 5), b, 0, 1, 4, 2));
  store(p + 4, __builtin_shufflevector(__builtin_shufflevector(g, b, 1, 5, 2, 6), r, 0, 1, 6, 2));
  store(p + 8, __builtin_shufflevector(b, __builtin_shufflevector(r, g, 3, 7, 3, 7), 2, 4, 5, 3));
}

// Up to four interleaved RGB pixels as three channel vectors and back; lanes past `count` (at the
// end of a row) read as zero and are not written.
inline void load_rgb(const float* px, int count, v4f& r, v4f& g, v4f& b) {
  if (count >= 4) return deinterleave3(px, r, g, b);
  float tmp[12] = {};
  for (int i = 0; i < 3 * count; ++i) tmp[i] = px[i];
  deinterleave3(tmp, r, g, b);
}

inline void store_rgb(float* px, int count, v4f r, v4f g, v4f b) {
  if (count >= 4) return interleave3(px, r, g, b);
  float tmp[12];
  interleave3(tmp, r, g, b);
  for (int i = 0; i < 3 * count; ++i) px[i] = tmp[i];
}

// Row length rounded up to whole vectors: rows handed between vector loops are this long, with
// zeros after the last pixel, so the loops need no scalar tail.
inline std::size_t padded_width(int width) {
  return (static_cast<std::size_t>(width) + 3) & ~std::size_t{3};
}

// One value per pixel for four pixels, spread over their 12 interleaved channel slots.
inline void expand3(v4f v, v4f& e0, v4f& e1, v4f& e2) {
  e0 = __builtin_shufflevector(v, v, 0, 0, 0, 1);
  e1 = __builtin_shufflevector(v, v, 1, 1, 2, 2);
  e2 = __builtin_shufflevector(v, v, 2, 3, 3, 3);
}

// log2 of positive normal floats.
inline v4f log2(v4f x) {
  const v4i bits = std::bit_cast<v4i>(x);
  v4i e = ((bits >> 23) & 0xFF) - 127;
  const v4i mbits = (bits & 0x007FFFFF) | 0x3F800000;
  v4f m = std::bit_cast<v4f>(mbits);  // [1, 2)
  // Centre the mantissa on 1 ([0.707, 1.414)) so the series below converges fast.
  const v4i high = m > splat(1.41421356f);
  m = high ? m * 0.5f : m;
  e = e - high;  // high is -1 where set
  const v4f t = (m - 1.0f) / (m + 1.0f);
  const v4f t2 = t * t;
  // 2/ln2 * atanh(t) = log2(m), odd series up to t^9.
  const v4f poly =
      t *
      (2.8853900817779268f +
       t2 * (0.9617966939259756f +
             t2 * (0.5770780163555854f + t2 * (0.4121985831111324f + t2 * 0.3205988979753252f))));
  return __builtin_convertvector(e, v4f) + poly;
}

// 2^z for z in about [-126, 127].
inline v4f exp2(v4f z) {
  z = vmin(vmax(z, splat(-126.0f)), splat(127.0f));
  const v4f shifted = z + 0.5f;
  v4i n = __builtin_convertvector(shifted, v4i);        // truncation
  n = n + (__builtin_convertvector(n, v4f) > shifted);  // floor: -1 where truncated up
  const v4f f = (z - __builtin_convertvector(n, v4f)) * 0.6931471805599453f;  // |f| <= 0.347
  // e^f, Taylor to degree 7 (error below 6e-9 on this interval).
  const v4f p =
      1.0f +
      f * (1.0f +
           f * (0.5f + f * (0.16666667f +
                            f * (0.041666668f +
                                 f * (0.008333334f + f * (0.0013888889f + f * 0.0001984127f))))));
  const v4i scale_bits = (n + 127) << 23;
  return p * std::bit_cast<v4f>(scale_bits);
}

// x^y for positive x.
inline v4f pow(v4f x, float y) {
  return exp2(log2(x) * y);
}

}  // namespace trevane::develop::fast
