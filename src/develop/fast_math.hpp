// Branch-free single-precision log2, exp2 and pow on 4-lane vectors for the per-pixel tone loops
// (GCC/Clang vector extensions: plain SSE2 on x86-64, NEON on ARM, no intrinsics). Accuracy is
// about 2e-7 relative for pow over the ranges the tone engine uses: the order of single-precision
// rounding, far below one 8-bit output step.
#pragma once

#include <bit>
#include <cstdint>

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
