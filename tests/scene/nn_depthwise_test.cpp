// The depthwise kernel against its formula, bit for bit, through a graph: each output is the
// bias, then one fused multiply-add per tap, the window's columns in turn and each top to bottom
// (a tap outside the input adding zeros), then the clamp; XNNPACK's sequence. The shapes cross
// the kernel's edges: pixels whose window reaches past each side, strides 1 and 2, SAME, VALID
// and explicit padding, one group of eight channels and several, the widest it takes, rows taken
// in several pieces, and the layers beyond it that stay with XNNPACK. A pool of threads gives the
// same values, and a denormal input counts as zero, as in XNNPACK.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "develop/parallel.hpp"
#include "scene/nn/depthwise.hpp"
#include "scene/nn/model.hpp"
#include "scene/nn_tiny_model.hpp"
#include "support/fixtures.hpp"

namespace trevane::scene::nn {
namespace {

using testing::mixed_values;
using testing::TinyModel;
using testing::window_node;

struct Case {
  int channels, stride;
  const char* padding;
  bool fused;                  // bias and Relu6
  int pads[4] = {0, 0, 0, 0};  // EXPLICIT: top, bottom, left, right
};

struct Outcome {
  Tensor out;
  int top = 0, left = 0;
};

Outcome run_case(const Case& c, const Tensor& x, const std::vector<float>& filter,
                 const std::vector<float>& bias) {
  const int h = static_cast<int>(x.dim(1)), w = static_cast<int>(x.dim(2));
  TinyModel m;
  m.input("x", {1, h, w, c.channels});
  m.constant("w", {3, 3, c.channels, 1}, filter);
  m.constant("b", {c.channels}, bias);
  window_node(m, "DepthwiseConv2dNative", "FusedDepthwiseConv2dNative", c.fused, c.stride,
              c.padding, c.pads);
  trevane::testing::TempDir dir;
  const auto path = m.write(dir.path());
  Outcome r;
  r.out = Model::load(path, {{"y"}, Kernels::xnnpack}).run({{"x", x}}, {"y"}).at("y");
  const bool same = std::string(c.padding) == "SAME";
  const int oh = static_cast<int>(r.out.dim(1)), ow = static_cast<int>(r.out.dim(2));
  r.top = same ? std::max((oh - 1) * c.stride + 3 - h, 0) / 2 : c.pads[0];
  r.left = same ? std::max((ow - 1) * c.stride + 3 - w, 0) / 2 : c.pads[2];
  return r;
}

TEST(NnDepthwise, EveryOutputIsItsFormulaToTheBit) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  // 104 channels, and 56 with a stride of 2, are beyond the kernel: XNNPACK computes the same
  // formula. 41 pixels wide, a row of 96 channels is taken in three pieces.
  const Case cases[] = {{8, 1, "SAME", true},
                        {24, 1, "SAME", false},
                        {24, 2, "SAME", true},
                        {16, 1, "VALID", true},
                        {96, 1, "SAME", false},
                        {48, 2, "VALID", false},
                        {8, 1, "EXPLICIT", true, {0, 2, 1, 0}},
                        {104, 1, "SAME", true},
                        {56, 2, "SAME", false}};
  for (const Case& c : cases) {
    // 2 wide, narrower than the window: only padding makes room for it.
    for (const int w : {2, 7, 20, 41}) {
      if (w < 3 && std::string(c.padding) == "VALID") continue;
      SCOPED_TRACE(::testing::Message()
                   << c.channels << " channels, stride " << c.stride << " " << c.padding
                   << (c.fused ? " with bias and Relu6" : "") << ", " << w << " wide");
      const int h = 9;
      Tensor x = Tensor::of({1, h, w, c.channels},
                            mixed_values(static_cast<size_t>(h * w * c.channels), 9));
      for (float& v : x.f) v *= 40.0f;  // outputs on both sides of 0 and 6
      const auto filter = mixed_values(static_cast<size_t>(9 * c.channels), 3);
      const auto bias = mixed_values(static_cast<size_t>(c.channels), 5);
      const Outcome r = run_case(c, x, filter, bias);
      const int oh = static_cast<int>(r.out.dim(1)), ow = static_cast<int>(r.out.dim(2));
      int wrong = 0;
      for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
          for (int ch = 0; ch < c.channels; ++ch) {
            float acc = c.fused ? bias[static_cast<size_t>(ch)] : 0.0f;
            for (int kx = 0; kx < 3; ++kx) {
              for (int ky = 0; ky < 3; ++ky) {
                const int iy = oy * c.stride - r.top + ky, ix = ox * c.stride - r.left + kx;
                const bool inside = iy >= 0 && iy < h && ix >= 0 && ix < w;
                const float v =
                    inside ? x.f[static_cast<size_t>((iy * w + ix) * c.channels + ch)] : 0.0f;
                acc =
                    std::fma(v, filter[static_cast<size_t>((ky * 3 + kx) * c.channels + ch)], acc);
              }
            }
            const float want = std::min(std::max(acc, c.fused ? 0.0f : -inf), c.fused ? 6.0f : inf);
            const float got = r.out.f[static_cast<size_t>((oy * ow + ox) * c.channels + ch)];
            if (std::memcmp(&want, &got, sizeof got) != 0 && ++wrong <= 3) {
              ADD_FAILURE() << "pixel " << oy << "," << ox << " channel " << ch << ": " << got
                            << ", want " << want;
            }
          }
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

TEST(NnDepthwise, ThreadsGiveTheSameValuesAndDenormalsCountAsZero) {
  const Case c{24, 1, "SAME", true};
  Tensor x = Tensor::of({1, 40, 33, c.channels},
                        mixed_values(static_cast<size_t>(40 * 33 * c.channels), 17));
  const auto filter = mixed_values(static_cast<size_t>(9 * c.channels), 19);
  const auto bias = mixed_values(static_cast<size_t>(c.channels), 23);
  const Tensor alone = run_case(c, x, filter, bias).out;
  develop::set_pixel_threads(3);
  const Tensor pooled = run_case(c, x, filter, bias).out;
  develop::set_pixel_threads(1);
  ASSERT_EQ(pooled.shape, alone.shape);
  EXPECT_EQ(std::memcmp(pooled.f.data(), alone.f.data(), alone.f.size() * sizeof(float)), 0);

  // A denormal input times any weight adds nothing: with no bias every output is zero, not the
  // denormal sum of its taps.
  const float tiny = 1e-39f;
  ASSERT_EQ(std::fpclassify(tiny), FP_SUBNORMAL);
  std::fill(x.f.begin(), x.f.end(), tiny);
  const std::vector<float> ones(filter.size(), 1.0f), none(bias.size(), 0.0f);
  const Tensor flat = run_case(c, x, ones, none).out;
  for (const float v : flat.f) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace trevane::scene::nn
