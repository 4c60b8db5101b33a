// Single ops of the inference engine on hand-computed cases, each through a one-node model and on
// both kernel sets. The cases are the semantics that silently shift outputs when wrong: where SAME
// puts its odd padding pixel, whether AvgPool counts padding, how a transposed convolution lays
// out its kernel, and where ResizeBilinear samples.
#include <gtest/gtest.h>

#include "scene/nn/model.hpp"
#include "scene/nn_tiny_model.hpp"
#include "support/fixtures.hpp"

namespace trevane::scene::nn {
namespace {

using testing::flag;
using testing::ints;
using testing::text;
using testing::texts;
using testing::TinyModel;

std::vector<float> iota(int n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) v[static_cast<size_t>(k)] = static_cast<float>(k + 1);
  return v;
}

Tensor run_one(const TinyModel& m, Kernels kernels, const Tensor& x) {
  trevane::testing::TempDir dir;
  const Model model = Model::load(m.write(dir.path()), {{"y"}, kernels});
  return model.run({{"x", x}}, {"y"}).at("y");
}

class NnOps : public ::testing::TestWithParam<Kernels> {};

// A 2x2 window at stride 1 needs one pixel of padding: TensorFlow adds it after the image, so the
// top-left output sums a full window and the bottom-right one sees only the corner pixel.
TEST_P(NnOps, SamePaddingPutsTheOddPixelAfter) {
  struct Case {
    const char* op;
    std::vector<std::string> fused;
  };
  for (const Case& c : {Case{"Conv2D", {}}, Case{"DepthwiseConv2dNative", {}},
                        Case{"_FusedConv2D", {"BiasAdd"}}, Case{"MaxPool", {}}}) {
    SCOPED_TRACE(c.op);
    TinyModel m;
    m.input("x", {1, 4, 4, 1});
    m.constant("w", {2, 2, 1, 1}, {1, 1, 1, 1});
    m.constant("b", {1}, {0});
    const std::string op = c.op;
    if (op == "MaxPool") {
      m.node("y", op, {"x"},
             {{"ksize", ints({1, 2, 2, 1})},
              {"strides", ints({1, 1, 1, 1})},
              {"padding", text("SAME")}});
    } else {
      std::vector<std::string> in = {"x", "w"};
      if (!c.fused.empty()) in.push_back("b");
      m.node("y", op, in,
             {{"strides", ints({1, 1, 1, 1})},
              {"padding", text("SAME")},
              {"fused_ops", texts(c.fused)}});
    }
    const Tensor y = run_one(m, GetParam(), Tensor::of({1, 4, 4, 1}, iota(16)));
    ASSERT_EQ(y.shape, (Shape{1, 4, 4, 1}));
    const std::vector<float> first_row =
        op == "MaxPool" ? std::vector<float>{6, 7, 8, 8} : std::vector<float>{14, 18, 22, 12};
    const std::vector<float> last_row =
        op == "MaxPool" ? std::vector<float>{14, 15, 16, 16} : std::vector<float>{27, 29, 31, 16};
    EXPECT_EQ(std::vector<float>(y.f.begin(), y.f.begin() + 4), first_row);
    EXPECT_EQ(std::vector<float>(y.f.begin() + 12, y.f.end()), last_row);
  }
}

// With strides 2 on an even input the one padding pixel again goes after, so windows start at the
// first pixel; also checks the fused bias and the clamp of Relu6.
TEST_P(NnOps, StridedSameConvolutionWithFusedRelu6) {
  TinyModel m;
  m.input("x", {1, 4, 4, 1});
  m.constant("w", {3, 3, 1, 1}, {0, 0, 0, 0, 1, 0, 0, 0, 0});  // picks the centre pixel
  m.constant("b", {1}, {-4.5f});
  m.node("y", "_FusedConv2D", {"x", "w", "b"},
         {{"strides", ints({1, 2, 2, 1})},
          {"padding", text("SAME")},
          {"fused_ops", texts({"BiasAdd", "Relu6"})}});
  const Tensor y = run_one(m, GetParam(), Tensor::of({1, 4, 4, 1}, iota(16)));
  ASSERT_EQ(y.shape, (Shape{1, 2, 2, 1}));
  // Windows start at rows/columns 0 and 2, so the centres are (1,1), (1,3), (3,1), (3,3):
  // 6, 8, 14, 16, minus 4.5, clamped to [0, 6]. Padding before would give 0, 0, 4.5, 6.
  EXPECT_EQ(y.f, (std::vector<float>{1.5f, 3.5f, 6, 6}));
}

TEST_P(NnOps, AvgPoolLeavesPaddingOutOfTheAverage) {
  TinyModel m;
  m.input("x", {1, 3, 3, 1});
  m.node(
      "y", "AvgPool", {"x"},
      {{"ksize", ints({1, 3, 3, 1})}, {"strides", ints({1, 1, 1, 1})}, {"padding", text("SAME")}});
  const Tensor y = run_one(m, GetParam(), Tensor::of({1, 3, 3, 1}, iota(9)));
  // Corner: (1+2+4+5)/4, not /9; edge: (1+2+3+4+5+6)/6; centre: all nine.
  EXPECT_FLOAT_EQ(y.f[0], 3.0f);
  EXPECT_FLOAT_EQ(y.f[1], 3.5f);
  EXPECT_FLOAT_EQ(y.f[4], 5.0f);
}

// Stride 2, SAME, 3x3 kernel from 2x2 to 4x4, with two output channels (the second ten times the
// first) so that swapping the kernel's in/out axes would show.
TEST_P(NnOps, TransposedConvolutionScattersThroughTheKernel) {
  TinyModel m;
  m.input("x", {1, 2, 2, 1});
  std::vector<float> w;
  for (int k = 1; k <= 9; ++k) {
    w.push_back(static_cast<float>(k));
    w.push_back(static_cast<float>(10 * k));
  }
  m.constant("w", {3, 3, 2, 1}, w);
  m.constant_int("size", {4}, {1, 4, 4, 2});
  m.node("y", "Conv2DBackpropInput", {"size", "w", "x"},
         {{"strides", ints({1, 2, 2, 1})}, {"padding", text("SAME")}});
  const Tensor y = run_one(m, GetParam(), Tensor::of({1, 2, 2, 1}, {1, 2, 3, 4}));
  ASSERT_EQ(y.shape, (Shape{1, 4, 4, 2}));
  const std::vector<float> expect = {1, 2, 5, 4, 4, 5, 14, 10, 10, 14, 36, 24, 12, 15, 34, 20};
  for (size_t k = 0; k < expect.size(); ++k) {
    EXPECT_FLOAT_EQ(y.f[2 * k], expect[k]) << "pixel " << k;
    EXPECT_FLOAT_EQ(y.f[2 * k + 1], 10 * expect[k]) << "pixel " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, NnOps, ::testing::Values(Kernels::xnnpack, Kernels::reference),
                         [](const auto& info) {
                           return info.param == Kernels::xnnpack ? "xnnpack" : "loops";
                         });

// Upsampling [0, 1] to four columns under the three sampling conventions.
TEST(NnResizeBilinear, SamplesWhereTheFlagsSay) {
  struct Case {
    bool align_corners, half_pixel_centers;
    std::vector<float> expect;
  };
  for (const Case& c :
       {Case{false, false, {0, 0.5f, 1, 1}}, Case{false, true, {0, 0.25f, 0.75f, 1}},
        Case{true, false, {0, 1.0f / 3, 2.0f / 3, 1}}}) {
    SCOPED_TRACE(::testing::Message() << "align_corners " << c.align_corners
                                      << " half_pixel_centers " << c.half_pixel_centers);
    TinyModel m;
    m.input("x", {1, 1, 2, 1});
    m.constant_int("size", {2}, {1, 4});
    m.node("y", "ResizeBilinear", {"x", "size"},
           {{"align_corners", flag(c.align_corners)},
            {"half_pixel_centers", flag(c.half_pixel_centers)}});
    const Tensor y = run_one(m, Kernels::xnnpack, Tensor::of({1, 1, 2, 1}, {0, 1}));
    ASSERT_EQ(y.shape, (Shape{1, 1, 4, 1}));
    for (size_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(y.f[k], c.expect[k]) << "column " << k;
  }
}

// The squeeze-excite pattern: a per-channel scale broadcast over the image, and the channel mean
// that feeds it.
TEST(NnElementwise, BroadcastsPerChannelAndReducesTheImage) {
  TinyModel m;
  m.input("x", {1, 2, 2, 3});
  m.constant_int("axes", {2}, {1, 2});
  m.constant("s", {1, 1, 1, 3}, {1, 10, 100});
  m.node("mean", "Mean", {"x", "axes"}, {{"keep_dims", flag(true)}});
  m.node("y", "Mul", {"x", "s"});
  trevane::testing::TempDir dir;
  const Model model = Model::load(m.write(dir.path()), {{"y", "mean"}});
  const auto out = model.run({{"x", Tensor::of({1, 2, 2, 3}, iota(12))}}, {"y", "mean"});
  EXPECT_EQ(out.at("y").f, (std::vector<float>{1, 20, 300, 4, 50, 600, 7, 80, 900, 10, 110, 1200}));
  EXPECT_EQ(out.at("mean").shape, (Shape{1, 1, 1, 3}));
  EXPECT_EQ(out.at("mean").f, (std::vector<float>{5.5f, 6.5f, 7.5f}));
}

}  // namespace
}  // namespace trevane::scene::nn
