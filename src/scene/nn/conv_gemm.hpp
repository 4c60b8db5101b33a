// Forward convolutions (not depthwise) as matrix products, on a kernel of our own. A 1x1 stride-1
// convolution over NHWC values is one directly: each pixel's `cin` channels times the cin x cout
// filter, plus the bias, clamped; any other window first gathers each output pixel's taps into a
// row. Together they carry most of the networks' arithmetic. Debian's XNNPACK runs them on AVX2
// machines with kernels whose compiler spilled one accumulator to the stack, so every step of
// their inner loop waits on a store and a reload; this kernel keeps all twelve in registers.
//
// Every output is the bias, then one fused multiply-add per filter row in order (taps row by row,
// channels within a tap, a tap outside the input adding zeros), then the clamp, with denormal
// values taken as zero: the sequence XNNPACK's FMA kernels compute, so detections do not move by
// a rounding when one replaces the other. Machines without AVX2 and FMA keep XNNPACK.
#pragma once

#include <cstdint>

#include "scene/nn/tensor.hpp"

struct pthreadpool;

namespace trevane::scene::nn {

struct GemmWeights {
  int64_t rows = 0;  // filter rows: kh x kw x cin
  int64_t cout = 0;
  float lo = 0.0f, hi = 0.0f;  // clamp of every output (infinite when none)
  // Column panels of 16 (the last one 8 wide when 8 or fewer columns remain, 24 when 17 to 24
  // do), each its bias then `rows` rows of its weights; columns past `cout` are zero.
  Floats panels;
};

// What follows the clamp of every output, done as the outputs are stored rather than in passes
// of their own over them: a residual Add (and the Relu after it), then a hard-swish. `add` has the
// output's layout; the sum is the Add's own rounding, clamped in the order std::min(std::max(sum,
// lo), hi) takes its bounds. The hard-swish is (v * scale) * std::min(std::max(v + shift, 0), 6)
// with the same roundings.
struct Epilogue {
  const float* add = nullptr;
  float lo = 0.0f, hi = 0.0f;
  bool hard_swish = false;
  float scale = 0.0f, shift = 0.0f;
};

// Whether this processor runs the kernel.
bool gemm_kernel_available();

// `filter`: rows x cout values, row-major (TensorFlow's HWIO); `bias`: cout values.
GemmWeights pack_gemm(const float* filter, const float* bias, int64_t rows, int64_t cout, float lo,
                      float hi);

// `pixels` rows of w.rows values in, `pixels` x w.cout values out: the 1x1 stride-1 convolution.
// Chunks of rows go to `threads` when there is a pool (the results are the same). Only where
// gemm_kernel_available(), as below.
void run_gemm(const GemmWeights& w, const float* in, int64_t pixels, float* out,
              pthreadpool* threads = nullptr, const Epilogue& after = {});

// Where a convolution's window lies over its NHWC input.
struct Window {
  int64_t n = 1, h = 1, w = 1, cin = 1;  // input
  int64_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1;
  int64_t pad_top = 0, pad_left = 0;
  int64_t oh = 1, ow = 1;  // output
};

// Any window: out is n x oh x ow x w.cout; w.rows must be kh x kw x cin.
void run_window_gemm(const GemmWeights& w, const Window& g, const float* in, float* out,
                     pthreadpool* threads = nullptr, const Epilogue& after = {});

}  // namespace trevane::scene::nn
