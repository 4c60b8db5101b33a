// The pointwise kernel against its formula, bit for bit: each output is the bias, then one fused
// multiply-add per input channel in order, then the clamp. The shapes cross every edge of the
// kernel's tiling: column counts around its panels of 16 and 8, row counts around its blocks of
// 6 and 8 and its chunks, one channel and many. Outputs land only where they belong: a guard
// after the last row and the columns of the previous panels survive the masked stores. Then
// through a model: a 1x1 fused convolution in a graph is the kernel's answer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "scene/nn/model.hpp"
#include "scene/nn/pointwise.hpp"
#include "scene/nn_tiny_model.hpp"
#include "support/fixtures.hpp"

namespace trevane::scene::nn {
namespace {

using testing::ints;
using testing::text;
using testing::texts;
using testing::TinyModel;

// Values of both signs and many magnitudes, so that the order of the additions shows.
std::vector<float> values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (auto& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) *
        std::exp2(float((seed >> 4) % 9) - 4);
  }
  return v;
}

float formula(const float* a, const std::vector<float>& filter, float bias, int64_t cin,
              int64_t cout, int64_t col, float lo, float hi) {
  float acc = bias;
  for (int64_t k = 0; k < cin; ++k) acc = std::fma(a[k], filter[k * cout + col], acc);
  return std::min(std::max(acc, lo), hi);
}

TEST(NnPointwise, EveryOutputIsItsFormulaToTheBit) {
  if (!pointwise_kernel_available()) GTEST_SKIP() << "this processor lacks AVX2 and FMA";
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
    const auto in = values(static_cast<size_t>(c.rows * c.cin), 7);
    const auto filter = values(static_cast<size_t>(c.cin * c.cout), 11);
    const auto bias = values(static_cast<size_t>(c.cout), 13);
    const PointwiseWeights w =
        pack_pointwise(filter.data(), bias.data(), c.cin, c.cout, c.lo, c.hi);
    const float guard = -1234.5f;
    std::vector<float> out(static_cast<size_t>(c.rows * c.cout + 16), guard);
    run_pointwise(w, in.data(), c.rows, out.data());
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

// The graph takes the kernel for a 1x1 stride-1 convolution with its fused bias and Relu6, and
// for a plain one; both agree with the plain loops up to their rounding.
TEST(NnPointwise, AOneByOneConvolutionInAGraphIsTheKernelsAnswer) {
  if (!pointwise_kernel_available()) GTEST_SKIP() << "this processor lacks AVX2 and FMA";
  const int h = 5, w = 7, cin = 20, cout = 19;
  const auto filter = values(static_cast<size_t>(cin * cout), 3);
  const auto bias = values(static_cast<size_t>(cout), 5);
  Tensor x = Tensor::zeros({1, h, w, cin});
  x.f = values(x.f.size(), 9);
  for (float& v : x.f) v *= 40.0f;  // outputs on both sides of 0 and 6
  for (const bool fused : {true, false}) {
    SCOPED_TRACE(fused ? "bias and Relu6" : "plain");
    TinyModel m;
    m.input("x", {1, h, w, cin});
    m.constant("w", {1, 1, cin, cout}, filter);
    m.constant("b", {cout}, bias);
    const std::vector<std::string> ops =
        fused ? std::vector<std::string>{"BiasAdd", "Relu6"} : std::vector<std::string>{};
    m.node("y", fused ? "_FusedConv2D" : "Conv2D",
           fused ? std::vector<std::string>{"x", "w", "b"} : std::vector<std::string>{"x", "w"},
           {{"strides", ints({1, 1, 1, 1})}, {"padding", text("SAME")}, {"fused_ops", texts(ops)}});
    trevane::testing::TempDir dir;
    const auto path = m.write(dir.path());
    const Tensor fast = Model::load(path, {{"y"}, Kernels::xnnpack}).run({{"x", x}}, {"y"}).at("y");
    const Tensor loops =
        Model::load(path, {{"y"}, Kernels::reference}).run({{"x", x}}, {"y"}).at("y");
    ASSERT_EQ(fast.shape, loops.shape);
    for (int p = 0; p < h * w; ++p) {
      for (int o = 0; o < cout; ++o) {
        const size_t k = static_cast<size_t>(p * cout + o);
        const float want = formula(&x.f[static_cast<size_t>(p * cin)], filter,
                                   fused ? bias[static_cast<size_t>(o)] : 0.0f, cin, cout, o,
                                   fused ? 0.0f : -std::numeric_limits<float>::infinity(),
                                   fused ? 6.0f : std::numeric_limits<float>::infinity());
        ASSERT_EQ(fast.f[k], want) << "pixel " << p << " channel " << o;
        ASSERT_NEAR(loops.f[k], want, 1e-4f * (1.0f + std::abs(want)));
      }
    }
  }
}

}  // namespace
}  // namespace trevane::scene::nn
