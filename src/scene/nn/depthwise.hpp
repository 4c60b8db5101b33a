// Depthwise 3 x 3 convolutions (one filter per channel, multiplier 1) of up to 96 channels, on a
// kernel of our own. XNNPACK's loads nine input pointers and nine weight vectors for every output
// pixel and runs out of load slots there; this one takes the channels eight at a time, holds their
// nine weights in registers along a whole output row and reads the inputs straight from the rows:
// 1.1 to 3 times as fast on the large, shallow layers of the per-person networks. Deeper layers
// keep XNNPACK, whose walk over all channels of a pixel at once suits them better.
//
// Every output is the bias, then one fused multiply-add per tap, column by column of the window
// (a tap outside the input adding zeros), then the clamp, with denormal values taken as zero:
// XNNPACK's sequence, so that detections do not move by a rounding when one replaces the other.
#pragma once

#include <cstdint>
#include <vector>

#include "scene/nn/conv_gemm.hpp"

struct pthreadpool;

namespace trevane::scene::nn {

struct DepthwiseWeights {
  int64_t channels = 0;
  float lo = 0.0f, hi = 0.0f;  // clamp of every output (infinite when none)
  std::vector<float> bias;     // channels values
  // Nine rows of `channels` values, in the order of the sums: the window's first column top to
  // bottom, then the second, then the third.
  std::vector<float> taps;
};

// Whether the kernel takes a depthwise convolution of this shape on this processor: a 3 x 3
// window, undilated, multiplier 1, a multiple of 8 channels, at most 96 (48 with a stride of 2),
// where it was measured faster than XNNPACK on every layer shape the networks have.
bool depthwise_kernel_takes(int64_t kh, int64_t kw, int64_t sh, int64_t sw, int64_t dh, int64_t dw,
                            int64_t channels, int64_t multiplier);

// `filter`: TensorFlow's 3 x 3 x channels (HWC, multiplier 1); `bias`: channels values.
DepthwiseWeights pack_depthwise(const float* filter, const float* bias, int64_t channels, float lo,
                                float hi);

// out is n x oh x ow x channels; g.kh = g.kw = 3 and g.cin = w.channels. Output rows go to
// `threads` when there is a pool (the results are the same).
void run_depthwise(const DepthwiseWeights& w, const Window& g, const float* in, float* out,
                   pthreadpool* threads = nullptr);

}  // namespace trevane::scene::nn
