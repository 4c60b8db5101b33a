// The convolutions' matrix-product kernel against its formula, bit for bit: each output is the
// bias, then one fused multiply-add per filter row in order, then the clamp. The shapes cross
// every edge of the kernel's tiling: column counts around its panels of 16 and 8, row counts
// around its blocks of 6 and 8 and its chunks, one filter row and many. Outputs land only where
// they belong: a guard after the last row and the columns of the previous panels survive the
// masked stores. The chunks on a thread pool give the same values. Then through a model, with
// windows of several sizes, strides and paddings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "develop/parallel.hpp"
#include "scene/nn/conv_gemm.hpp"
#include "scene/nn/layer_threads.hpp"
#include "scene/nn/model.hpp"
#include "scene/nn_tiny_model.hpp"
#include "support/fixtures.hpp"

namespace trevane::scene::nn {
namespace {

using testing::ints;
using testing::mixed_values;
using testing::text;
using testing::TinyModel;
using testing::window_node;

float formula(const float* a, const std::vector<float>& filter, float bias, int64_t cin,
              int64_t cout, int64_t col, float lo, float hi) {
  float acc = bias;
  for (int64_t k = 0; k < cin; ++k) acc = std::fma(a[k], filter[k * cout + col], acc);
  return std::min(std::max(acc, lo), hi);
}

TEST(NnConvGemm, EveryOutputIsItsFormulaToTheBit) {
  if (!gemm_kernel_available()) GTEST_SKIP() << "this processor lacks AVX2 and FMA";
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int64_t rows, cin, cout;
    float lo, hi;
  };
  const Case cases[] = {
      {1, 1, 1, -inf, inf},     {5, 3, 8, 0.0f, 6.0f},    {7, 16, 16, -inf, inf},
      {13, 24, 24, 0.0f, inf},  {50, 17, 9, -inf, inf},   {49, 96, 34, 0.0f, 6.0f},
      {600, 16, 15, -inf, inf}, {36, 960, 40, 0.0f, inf}, {100, 200, 33, -0.5f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.cin << " to " << c.cout);
    const auto in = mixed_values(static_cast<size_t>(c.rows * c.cin), 7);
    const auto filter = mixed_values(static_cast<size_t>(c.cin * c.cout), 11);
    const auto bias = mixed_values(static_cast<size_t>(c.cout), 13);
    const GemmWeights w = pack_gemm(filter.data(), bias.data(), c.cin, c.cout, c.lo, c.hi);
    const float guard = -1234.5f;
    std::vector<float> out(static_cast<size_t>(c.rows * c.cout + 16), guard);
    // On this thread, and again in chunks on a pool: each must give every value.
    run_gemm(w, in.data(), c.rows, out.data());
    develop::set_pixel_threads(3);
    const auto threads = layer_threads(1e12);
    develop::set_pixel_threads(1);
    ASSERT_TRUE(threads);
    std::vector<float> pooled(out.size(), guard);
    run_gemm(w, in.data(), c.rows, pooled.data(), threads.get());
    EXPECT_EQ(std::memcmp(pooled.data(), out.data(), out.size() * sizeof(float)), 0);
    int wrong = 0;
    for (int64_t r = 0; r < c.rows; ++r) {
      for (int64_t o = 0; o < c.cout; ++o) {
        const float want = formula(&in[static_cast<size_t>(r * c.cin)], filter,
                                   bias[static_cast<size_t>(o)], c.cin, c.cout, o, c.lo, c.hi);
        const float got = out[static_cast<size_t>(r * c.cout + o)];
        if (std::memcmp(&want, &got, sizeof got) != 0 && ++wrong <= 3) {
          ADD_FAILURE() << "row " << r << " column " << o << ": " << got << ", want " << want;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    for (size_t k = static_cast<size_t>(c.rows * c.cout); k < out.size(); ++k)
      ASSERT_EQ(out[k], guard) << "written past the last row";
  }
}

// XNNPACK's operators take denormal values as zero (the processor is set so while they run), and
// so must this kernel: a denormal input adds nothing, a product or a sum that underflows is zero.
TEST(NnConvGemm, DenormalsCountAsZeroAsInXnnpack) {
  if (!gemm_kernel_available()) GTEST_SKIP() << "this processor lacks AVX2 and FMA";
  const float tiny = 1e-39f, inf = std::numeric_limits<float>::infinity();
  ASSERT_EQ(std::fpclassify(tiny), FP_SUBNORMAL);
  const std::vector<float> in = {tiny, -tiny, 1e-20f, 3.0f};     // one pixel, four channels
  const std::vector<float> filter = {1.0f, 1.0f, 1e-20f, 0.0f};  // one output channel
  for (const float bias : {0.0f, 1.5f}) {
    const GemmWeights w = pack_gemm(filter.data(), &bias, 4, 1, -inf, inf);
    float out = -1.0f;
    run_gemm(w, in.data(), 1, &out);
    EXPECT_EQ(out, bias);  // 1e-20 x 1e-20 underflows
    EXPECT_FALSE(std::signbit(out));
  }
}

// Through a graph: 1x1 stride-1 convolutions go straight to the kernel, other windows gather
// their taps first (zeros where SAME padding reaches past the input). Each output is the formula
// over its window to the bit, and the plain loops agree up to their rounding.
TEST(NnConvGemm, ConvolutionsInAGraphAreTheFormulaOverTheirWindow) {
  if (!gemm_kernel_available()) GTEST_SKIP() << "this processor lacks AVX2 and FMA";
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int k, stride;
    const char* padding;
    bool fused;                  // bias and Relu6
    int pads[4] = {0, 0, 0, 0};  // EXPLICIT: top, bottom, left, right
  };
  // The explicit ones pad only after the input, and only before it: a 1x1 stride-1 convolution
  // whose output is larger than its input is no plain matrix product.
  const Case cases[] = {{1, 1, "SAME", true},
                        {1, 1, "VALID", false},
                        {3, 2, "SAME", true},
                        {5, 2, "SAME", false},
                        {3, 1, "VALID", true},
                        {1, 2, "SAME", false},
                        {1, 1, "EXPLICIT", true, {0, 1, 0, 2}},
                        {1, 1, "EXPLICIT", false, {2, 0, 1, 0}}};
  const int cin = 3, cout = 19;
  // A small input, nearly all border, and one whose windows mostly lie inside it, over several
  // chunks, where blocks of pixels read in place sit beside gathered ones.
  for (const auto& [h, w] : {std::pair{9, 7}, std::pair{23, 30}}) {
    Tensor x = Tensor::of({1, h, w, cin}, mixed_values(static_cast<size_t>(h * w * cin), 9));
    for (float& v : x.f) v *= 40.0f;  // outputs on both sides of 0 and 6
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << h << "x" << w << " input, " << c.k << "x" << c.k << " stride " << c.stride
                   << " " << c.padding << (c.fused ? " with bias and Relu6" : ""));
      const int rows = c.k * c.k * cin;
      const auto filter = mixed_values(static_cast<size_t>(rows * cout), 3);
      const auto bias = mixed_values(static_cast<size_t>(cout), 5);
      TinyModel m;
      m.input("x", {1, h, w, cin});
      m.constant("w", {c.k, c.k, cin, cout}, filter);
      m.constant("b", {cout}, bias);
      window_node(m, "Conv2D", "_FusedConv2D", c.fused, c.stride, c.padding, c.pads);
      trevane::testing::TempDir dir;
      const auto path = m.write(dir.path());
      const Tensor fast =
          Model::load(path, {{"y"}, Kernels::xnnpack}).run({{"x", x}}, {"y"}).at("y");
      const Tensor loops =
          Model::load(path, {{"y"}, Kernels::reference}).run({{"x", x}}, {"y"}).at("y");
      ASSERT_EQ(fast.shape, loops.shape);
      const bool same = std::string(c.padding) == "SAME";
      const int oh = static_cast<int>(fast.dim(1)), ow = static_cast<int>(fast.dim(2));
      const int top = same ? std::max((oh - 1) * c.stride + c.k - h, 0) / 2 : c.pads[0];
      const int left = same ? std::max((ow - 1) * c.stride + c.k - w, 0) / 2 : c.pads[2];
      std::vector<float> window(static_cast<size_t>(rows));
      for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
          for (int ky = 0; ky < c.k; ++ky) {
            for (int kx = 0; kx < c.k; ++kx) {
              const int iy = oy * c.stride - top + ky, ix = ox * c.stride - left + kx;
              for (int ch = 0; ch < cin; ++ch) {
                const bool inside = iy >= 0 && iy < h && ix >= 0 && ix < w;
                window[static_cast<size_t>((ky * c.k + kx) * cin + ch)] =
                    inside ? x.f[static_cast<size_t>((iy * w + ix) * cin + ch)] : 0.0f;
              }
            }
          }
          for (int o = 0; o < cout; ++o) {
            const size_t at = static_cast<size_t>((oy * ow + ox) * cout + o);
            const float want =
                formula(window.data(), filter, c.fused ? bias[static_cast<size_t>(o)] : 0.0f, rows,
                        cout, o, c.fused ? 0.0f : -inf, c.fused ? 6.0f : inf);
            ASSERT_EQ(fast.f[at], want) << "pixel " << oy << "," << ox << " channel " << o;
            ASSERT_NEAR(loops.f[at], want, 1e-4f * (1.0f + std::abs(want)));
          }
        }
      }
    }
  }
}

// A transposed convolution whose kernel is its stride (each input pixel spreads into a block of
// outputs of its own, as a segmentation head upsamples) runs on the kernel too: each output is one
// fused multiply-add per input channel in order, then the clamp; a bias and a Relu after it stay
// nodes of their own.
TEST(NnConvGemm, TransposedConvolutionsWithKernelAsStrideAreTheFormula) {
  if (!gemm_kernel_available()) GTEST_SKIP() << "this processor lacks AVX2 and FMA";
  struct Case {
    int k, cin, cout;
    const char* padding;
    bool relu;
  };
  const Case cases[] = {
      {2, 16, 1, "SAME", false}, {2, 5, 3, "VALID", true}, {3, 7, 18, "SAME", false}};
  const int h = 13, w = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.k << "x" << c.k << " from " << c.cin << " to " << c.cout
                                      << (c.relu ? ", then a bias and Relu" : ""));
    // HW O I, as TensorFlow stores a transposed convolution's filter.
    const auto filter = mixed_values(static_cast<size_t>(c.k * c.k * c.cout * c.cin), 17);
    const auto bias = mixed_values(static_cast<size_t>(c.cout), 19);
    TinyModel m;
    m.input("x", {1, h, w, c.cin});
    m.constant("w", {c.k, c.k, c.cout, c.cin}, filter);
    m.constant_int("size", {4}, {1, h * c.k, w * c.k, c.cout});
    m.constant("b", {c.cout}, bias);
    m.node(c.relu ? "t" : "y", "Conv2DBackpropInput", {"size", "w", "x"},
           {{"strides", ints({1, c.k, c.k, 1})}, {"padding", text(c.padding)}});
    if (c.relu) {
      m.node("a", "AddV2", {"t", "b"});
      m.node("y", "Relu", {"a"});
    }
    trevane::testing::TempDir dir;
    const auto path = m.write(dir.path());
    Tensor x = Tensor::of({1, h, w, c.cin}, mixed_values(static_cast<size_t>(h * w * c.cin), 23));
    const Tensor fast = Model::load(path, {{"y"}, Kernels::xnnpack}).run({{"x", x}}, {"y"}).at("y");
    const Tensor loops =
        Model::load(path, {{"y"}, Kernels::reference}).run({{"x", x}}, {"y"}).at("y");
    ASSERT_EQ(fast.shape, (Shape{1, h * c.k, w * c.k, c.cout}));
    ASSERT_EQ(loops.shape, fast.shape);
    for (int oy = 0; oy < h * c.k; ++oy) {
      for (int ox = 0; ox < w * c.k; ++ox) {
        const float* in = &x.f[static_cast<size_t>(((oy / c.k) * w + ox / c.k) * c.cin)];
        const int tap = (oy % c.k) * c.k + ox % c.k;
        for (int o = 0; o < c.cout; ++o) {
          float acc = 0.0f;
          for (int i = 0; i < c.cin; ++i)
            acc = std::fma(in[i], filter[static_cast<size_t>((tap * c.cout + o) * c.cin + i)], acc);
          const float want = c.relu ? std::max(acc + bias[static_cast<size_t>(o)], 0.0f) : acc;
          const size_t at = static_cast<size_t>((oy * w * c.k + ox) * c.cout + o);
          ASSERT_EQ(std::memcmp(&fast.f[at], &want, sizeof want), 0)
              << "pixel " << oy << "," << ox << " channel " << o << ": " << fast.f[at] << ", want "
              << want;
          ASSERT_NEAR(loops.f[at], want, 1e-4f * (1.0f + std::abs(want)));
        }
      }
    }
  }
}
}  // namespace
}  // namespace trevane::scene::nn
