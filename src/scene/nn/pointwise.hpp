// The 1x1 convolution with stride 1: over NHWC values it is a matrix product, each pixel's `cin`
// channels times the cin x cout filter, plus the bias, clamped. It carries three quarters of the
// networks' arithmetic. Debian's XNNPACK runs it on AVX2 machines with a kernel whose compiler
// spilled one accumulator to the stack, so every step of its inner loop waits on a store and a
// reload; this kernel keeps all twelve in registers.
//
// Every output is the bias, then one fused multiply-add per input channel in channel order, then
// the clamp: the sequence XNNPACK's FMA kernels compute, so detections do not move by a rounding
// when one replaces the other. Machines without AVX2 and FMA keep XNNPACK.
#pragma once

#include <cstdint>
#include <vector>

namespace trevane::scene::nn {

struct PointwiseWeights {
  int64_t cin = 0, cout = 0;
  float lo = 0.0f, hi = 0.0f;  // clamp of every output (infinite when none)
  // Column panels of 16 (the last one 8 wide when 8 or fewer columns remain), each its bias
  // then `cin` rows of its weights; columns past `cout` are zero.
  std::vector<float> panels;
};

// Whether this processor runs the kernel.
bool pointwise_kernel_available();

// `filter`: cin x cout values, row-major (TensorFlow's HWIO with H = W = 1); `bias`: cout values.
PointwiseWeights pack_pointwise(const float* filter, const float* bias, int64_t cin, int64_t cout,
                                float lo, float hi);

// `rows` pixels of `cin` values in, `rows` x `cout` values out. Only where
// pointwise_kernel_available().
void run_pointwise(const PointwiseWeights& w, const float* in, int64_t rows, float* out);

}  // namespace trevane::scene::nn
