// Branch-free single-precision log2, exp2 and pow on 4-lane vectors for the per-pixel tone loops
// (GCC/Clang vector extensions: plain SSE2 on x86-64, NEON on ARM, no intrinsics), and the few
// helpers those loops share. Accuracy is about 2e-7 relative for pow over the ranges the tone
// engine uses: the order of single-precision rounding, far below one 8-bit output step.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The hottest per-pixel loops are compiled twice, for AVX2 and for any x86-64, and the right copy
// is picked once when the program loads (GCC function multiversioning): the package runs on any
// x86-64, most machines it meets have AVX2. Both copies compute the same values (no fused
// multiply-add contraction in ISO C++ mode), so output never depends on the machine.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__SANITIZE_ADDRESS__)
#define TREVANE_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#define TREVANE_AVX2_COPIES 1
#else
#define TREVANE_SIMD_CLONES
#define TREVANE_AVX2_COPIES 0
#endif

// Eight-lane vectors are passed in AVX registers by the AVX2 copy of a loop and in memory by the
// other copy: a helper taking or returning one must never exist as a shared out-of-line function
// (the linker would keep one copy for both callers), so every such helper is forced inline, and
// the warning about that calling convention says nothing more here.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
#define TREVANE_VECTOR_INLINE [[gnu::always_inline]] inline
// The same for a lambda, written after its parameter list.
#define TREVANE_LAMBDA_INLINE __attribute__((always_inline))

namespace trevane::develop::fast {

typedef float v4f __attribute__((vector_size(16)));
typedef std::int32_t v4i __attribute__((vector_size(16)));
// Eight lanes: one AVX2 register in the AVX2 copy of a loop, two SSE registers in the other.
typedef float v8f __attribute__((vector_size(32)));
typedef std::int32_t v8i __attribute__((vector_size(32)));

// The integer vector of a float vector's width.
template <class V>
struct lanes_of;
template <>
struct lanes_of<v4f> {
  using ints = v4i;
  static constexpr int count = 4;
};
template <>
struct lanes_of<v8f> {
  using ints = v8i;
  static constexpr int count = 8;
};
template <class V>
using ints_of = typename lanes_of<V>::ints;

inline v4f splat(float x) {
  return v4f{x, x, x, x};
}
template <class V>
TREVANE_VECTOR_INLINE V vmin(V a, V b) {
  return a < b ? a : b;
}
template <class V>
TREVANE_VECTOR_INLINE V vmax(V a, V b) {
  return a > b ? a : b;
}
// Whether any lane of a comparison result (all bits set or none) is set. On x86 the sign bits
// come out in one instruction (SSE's movmskps, in both copies of a loop), where or-ing the lanes
// takes a shift and an or per halving.
inline bool any(v4i mask) {
#if defined(__SSE__)
  return __builtin_ia32_movmskps(std::bit_cast<v4f>(mask)) != 0;
#else
  return (mask[0] | mask[1] | mask[2] | mask[3]) != 0;
#endif
}
TREVANE_VECTOR_INLINE bool any(v8i mask) {
  return any(v4i(__builtin_shufflevector(mask, mask, 0, 1, 2, 3) |
                 __builtin_shufflevector(mask, mask, 4, 5, 6, 7)));
}
// std::min, std::max and std::clamp lane by lane, with their exact comparisons (which operand
// wins on a tie or a NaN), for loops that must give what their scalar form gives.
template <class V>
TREVANE_VECTOR_INLINE V std_min(V a, V b) {
  return b < a ? b : a;
}
template <class V>
TREVANE_VECTOR_INLINE V std_max(V a, V b) {
  return a < b ? b : a;
}
template <class V>
TREVANE_VECTOR_INLINE V std_clamp(V v, float lo, float hi) {
  return v < lo ? V{} + lo : (hi < v ? V{} + hi : v);
}
// std::abs: the sign bit cleared.
template <class V>
TREVANE_VECTOR_INLINE V vabs(V v) {
  using I = ints_of<V>;
  return std::bit_cast<V>(std::bit_cast<I>(v) & (I{} + 0x7fffffff));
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

TREVANE_VECTOR_INLINE v8f concat(v4f lo, v4f hi) {
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}
TREVANE_VECTOR_INLINE v4f low_half(v8f v) {
  return __builtin_shufflevector(v, v, 0, 1, 2, 3);
}
TREVANE_VECTOR_INLINE v4f high_half(v8f v) {
  return __builtin_shufflevector(v, v, 4, 5, 6, 7);
}

TREVANE_VECTOR_INLINE void load_rgb(const float* px, int count, v8f& r, v8f& g, v8f& b) {
  v4f r0, g0, b0, r1 = {}, g1 = {}, b1 = {};
  load_rgb(px, count < 4 ? count : 4, r0, g0, b0);
  if (count > 4) load_rgb(px + 12, count - 4, r1, g1, b1);
  r = concat(r0, r1);
  g = concat(g0, g1);
  b = concat(b0, b1);
}

TREVANE_VECTOR_INLINE void store_rgb(float* px, int count, v8f r, v8f g, v8f b) {
  store_rgb(px, count < 4 ? count : 4, low_half(r), low_half(g), low_half(b));
  if (count > 4) store_rgb(px + 12, count - 4, high_half(r), high_half(g), high_half(b));
}

// Eight interleaved RGB pixels (24 floats) as three channel vectors and back, each channel a
// shuffle of two of the three loads and a blend with the third: on AVX2 that is a third of the
// instructions of going through 128-bit halves.
TREVANE_VECTOR_INLINE void deinterleave3(const float* p, v8f& r, v8f& g, v8f& b) {
  v8f x, y, z;  // r0g0b0r1g1b1r2g2 b2r3g3b3r4g4b4r5 g5b5r6g6b6r7g7b7
  std::memcpy(&x, p, sizeof x);
  std::memcpy(&y, p + 8, sizeof y);
  std::memcpy(&z, p + 16, sizeof z);
  r = __builtin_shufflevector(__builtin_shufflevector(x, y, 0, 3, 6, 9, 12, 15, 0, 0), z, 0, 1, 2,
                              3, 4, 5, 10, 13);
  g = __builtin_shufflevector(__builtin_shufflevector(x, y, 1, 4, 7, 10, 13, 0, 0, 0), z, 0, 1, 2,
                              3, 4, 8, 11, 14);
  b = __builtin_shufflevector(__builtin_shufflevector(x, y, 2, 5, 8, 11, 14, 0, 0, 0), z, 0, 1, 2,
                              3, 4, 9, 12, 15);
}

TREVANE_VECTOR_INLINE void interleave3(float* p, v8f r, v8f g, v8f b) {
  const v8f x = __builtin_shufflevector(__builtin_shufflevector(r, g, 0, 8, 0, 1, 9, 0, 2, 10), b,
                                        0, 1, 8, 3, 4, 9, 6, 7);
  const v8f y = __builtin_shufflevector(__builtin_shufflevector(r, g, 0, 3, 11, 0, 4, 12, 0, 5), b,
                                        10, 1, 2, 11, 4, 5, 12, 7);
  const v8f z = __builtin_shufflevector(__builtin_shufflevector(r, g, 13, 0, 6, 14, 0, 7, 15, 0), b,
                                        0, 13, 2, 3, 14, 5, 6, 15);
  std::memcpy(p, &x, sizeof x);
  std::memcpy(p + 8, &y, sizeof y);
  std::memcpy(p + 16, &z, sizeof z);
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
template <class V>
TREVANE_VECTOR_INLINE V log2(V x) {
  using I = ints_of<V>;
  const I bits = std::bit_cast<I>(x);
  I e = ((bits >> 23) & 0xFF) - 127;
  const I mbits = (bits & 0x007FFFFF) | 0x3F800000;
  V m = std::bit_cast<V>(mbits);  // [1, 2)
  // Centre the mantissa on 1 ([0.707, 1.414)) so the series below converges fast.
  const I high = m > 1.41421356f;
  m = high ? m * 0.5f : m;
  e = e - high;  // high is -1 where set
  const V t = (m - 1.0f) / (m + 1.0f);
  const V t2 = t * t;
  // 2/ln2 * atanh(t) = log2(m), odd series up to t^9.
  const V poly =
      t *
      (2.8853900817779268f +
       t2 * (0.9617966939259756f +
             t2 * (0.5770780163555854f + t2 * (0.4121985831111324f + t2 * 0.3205988979753252f))));
  return __builtin_convertvector(e, V) + poly;
}

// 2^z for z in about [-126, 127].
template <class V>
TREVANE_VECTOR_INLINE V exp2(V z) {
  using I = ints_of<V>;
  z = vmin(vmax(z, V{} - 126.0f), V{} + 127.0f);
  const V shifted = z + 0.5f;
  I n = __builtin_convertvector(shifted, I);          // truncation
  n = n + (__builtin_convertvector(n, V) > shifted);  // floor: -1 where truncated up
  const V f = (z - __builtin_convertvector(n, V)) * 0.6931471805599453f;  // |f| <= 0.347
  // e^f, Taylor to degree 7 (error below 6e-9 on this interval).
  const V p =
      1.0f +
      f * (1.0f +
           f * (0.5f + f * (0.16666667f +
                            f * (0.041666668f +
                                 f * (0.008333334f + f * (0.0013888889f + f * 0.0001984127f))))));
  const I scale_bits = (n + 127) << 23;
  return p * std::bit_cast<V>(scale_bits);
}

// x^y for positive x.
template <class V>
TREVANE_VECTOR_INLINE V pow(V x, float y) {
  return exp2(log2(x) * y);
}

typedef float v2f __attribute__((vector_size(8)));

// The two floats at `p` and the two at `q` as one vector. On x86 the second pair loads straight
// into the upper half (movhps), where joining two 8-byte vectors costs a shuffle and a move more.
TREVANE_VECTOR_INLINE v4f two_pairs(const float* p, const float* q) {
#if defined(__SSE2__)
  // movq through the unaligned form: the pairs sit at any float's place.
  const __m128 low = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i_u*>(p)));
  return v4f(_mm_loadh_pi(low, reinterpret_cast<const __m64*>(q)));
#else
  v2f a, b;
  std::memcpy(&a, p, sizeof a);
  std::memcpy(&b, q, sizeof b);
  return __builtin_shufflevector(a, b, 0, 1, 2, 3);
#endif
}

// A smooth function sampled for linear interpolation at a constant relative step: 2^bits samples
// per octave from 2^min_exp to 2^max_exp, found from the float's exponent and top mantissa bits
// with no arithmetic. Power-like curves then keep one relative error over their whole range:
// about |a (1 - a)| / 8 * 4^-bits of the value for x^a (4.2e-7 for sRGB's 1/2.4 with 8 bits).
// Both copies of a loop read the same entries and interpolate alike, so values stay identical.
class OctaveTable {
 public:
  template <class F>
  OctaveTable(F f, int min_exp, int max_exp, int bits)
      : shift_(23 - bits),
        offset_((127 + min_exp) << bits),
        step_(1.0f / static_cast<float>(1 << (23 - bits))),
        lo_(std::ldexp(1.0f, min_exp)),
        hi_(std::ldexp(1.0f, max_exp)) {
    const int per_octave = 1 << bits;
    // One sample past the top so that 2^max_exp itself interpolates.
    y_.resize(static_cast<std::size_t>((max_exp - min_exp) * per_octave + 2));
    for (std::size_t k = 0; k < y_.size(); ++k) {
      const int octave = static_cast<int>(k) / per_octave, sub = static_cast<int>(k) % per_octave;
      y_[k] = static_cast<float>(
          f(std::ldexp(1.0 + static_cast<double>(sub) / per_octave, min_exp + octave)));
    }
  }

  // The lookup's fields by value. A loop that keeps one in a local holds them in registers for
  // its whole run, where a table reached through a reference is read again after every float the
  // loop stores (the store might have changed it). Valid while the table lives.
  struct Reader {
    const float* y;
    int shift, offset;
    float step, lo, hi;

    // x must lie within [lo, hi].
    template <class V>
    TREVANE_VECTOR_INLINE V operator()(V x) const {
      using I = ints_of<V>;
      const I bits = std::bit_cast<I>(x);
      V y0, y1;
      pairs<V>((bits >> shift) - offset, y0, y1);
      const V frac = __builtin_convertvector(bits & ((1 << shift) - 1), V) * step;
      return y0 + (y1 - y0) * frac;
    }

   private:
    // Entries `index` and `index + 1` for every lane, as two vectors. Each lane's pair is one
    // 8-byte load, and the pairs are sorted into the two vectors by shuffles: half the loads of
    // fetching every entry on its own and none of the lane-by-lane inserts. The indices go through
    // memory once, stored as one vector: reading lanes back is one load each, where taking them
    // out of the register costs an extract and a sign extension per lane, and copying them into
    // an int array a round trip through general registers.
    template <class V>
    TREVANE_VECTOR_INLINE void pairs(ints_of<V> index, V& first, V& second) const {
      ints_of<V> at = index;
      asm("" : "+m"(at));
      auto quad = [&](int k, int j) { return two_pairs(y + at[k], y + at[j]); };
      if constexpr (lanes_of<V>::count == 4) {
        const v4f a = quad(0, 1), b = quad(2, 3);
        first = __builtin_shufflevector(a, b, 0, 2, 4, 6);
        second = __builtin_shufflevector(a, b, 1, 3, 5, 7);
      } else {
        // Pairs 0, 1, 4, 5 in one register and 2, 3, 6, 7 in the other, so that the even/odd
        // split stays within each 128-bit half (one in-lane shuffle per result on AVX2).
        const v8f a = concat(quad(0, 1), quad(4, 5)), b = concat(quad(2, 3), quad(6, 7));
        first = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
        second = __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
      }
    }
  };

  Reader reader() const { return {y_.data(), shift_, offset_, step_, lo_, hi_}; }

 private:
  std::vector<float> y_;
  int shift_, offset_;
  float step_, lo_, hi_;
};

// scale * x^a for x from 2^min_exp to 2^max_exp, `FACTORS` powers of two at most (up to 16), from
// the float's own parts and no memory: for x = m 2^e, the octave's factor scale * 2^(a e) times a
// polynomial in m. The polynomial interpolates m^a on [1, 2] at the Chebyshev nodes (degree 7:
// within 4e-8 of it for 0 < a < 2.5) and runs on m - 1.5, which is exact; the factors sit in one
// register (up to 8) or two and are picked by permutes. About twenty vector instructions a value,
// where a table's interpolation costs eight scalar loads and the shuffles that gather them; with
// float rounding the result is within 2e-7 of the value.
template <int FACTORS>
class OctavePower {
  static_assert(FACTORS >= 1 && FACTORS <= 16);

 public:
  static constexpr int DEGREE = 7;  // as polynomial() spells it out

  OctavePower(double a, double scale, int min_exp, int max_exp) : min_exp_(min_exp) {
    if (max_exp < min_exp || max_exp - min_exp >= FACTORS)
      throw std::invalid_argument("OctavePower: more octaves than factors");
    // Chebyshev interpolation of m^a at t = 2m - 3 in [-1, 1], then the series as powers of
    // s = m - 1.5 = t / 2.
    constexpr int n = DEGREE + 1;
    const double pi = std::acos(-1.0);
    double cheb[n] = {};
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) {
        const double node = std::cos(pi * (k + 0.5) / n);
        cheb[j] += std::pow(1.5 + 0.5 * node, a) * std::cos(pi * j * (k + 0.5) / n);
      }
      cheb[j] *= (j == 0 ? 1.0 : 2.0) / n;
    }
    // T_j as powers of t, by T_{j+1} = 2t T_j - T_{j-1}.
    double t_prev[n] = {1.0}, t_cur[n] = {0.0, 1.0}, power_t[n] = {};
    power_t[0] = cheb[0];
    for (int k = 0; k < n; ++k) power_t[k] += cheb[1] * t_cur[k];
    for (int j = 2; j < n; ++j) {
      double next[n] = {};
      for (int k = 0; k < n; ++k) next[k] = (k > 0 ? 2.0 * t_cur[k - 1] : 0.0) - t_prev[k];
      for (int k = 0; k < n; ++k) {
        t_prev[k] = t_cur[k];
        t_cur[k] = next[k];
        power_t[k] += cheb[j] * next[k];
      }
    }
    for (int k = 0; k < n; ++k) coeff_[k] = static_cast<float>(std::ldexp(power_t[k], k));
    for (int e = min_exp; e <= max_exp; ++e)
      factor_[e - min_exp] = static_cast<float>(scale * std::exp2(a * e));
  }

  // x must lie within [2^min_exp, 2^max_exp].
  template <class V>
  TREVANE_VECTOR_INLINE V operator()(V x) const {
    using I = ints_of<V>;
    const I bits = std::bit_cast<I>(x);
    const V p = polynomial(std::bit_cast<V>((bits & 0x007FFFFF) | 0x3F800000) - 1.5f);
    const I index = (bits >> 23) - (127 + min_exp_);
#if !defined(__clang__)  // GCC's permute by a vector of indices
    if constexpr (lanes_of<V>::count == 8) {
      v8f low, high;
      std::memcpy(&low, factor_, sizeof low);
      if constexpr (SLOTS == 8) return p * __builtin_shuffle(low, index);
      std::memcpy(&high, factor_ + 8, sizeof high);
      return p * __builtin_shuffle(low, high, index);
    }
#endif
    V f;
    for (int k = 0; k < lanes_of<V>::count; ++k) f[k] = factor_[index[k] & (SLOTS - 1)];
    return p * f;
  }

 private:
  // Estrin's scheme: pairs, then pairs of pairs, so a value waits on three products in a row
  // where Horner's rule chains seven.
  template <class V>
  TREVANE_VECTOR_INLINE V polynomial(V s) const {
    const float* c = coeff_;
    const V s2 = s * s;
    const V low = (c[0] + c[1] * s) + s2 * (c[2] + c[3] * s);
    const V high = (c[4] + c[5] * s) + s2 * (c[6] + c[7] * s);
    return low + (s2 * s2) * high;
  }

  static constexpr int SLOTS = FACTORS <= 8 ? 8 : 16;
  float coeff_[DEGREE + 1];
  float factor_[SLOTS] = {};
  int min_exp_;
};

}  // namespace trevane::develop::fast
