// The engine's fast paths: load-time fusions, per-workspace buffers, vectorised elementwise loops.
// A fused chain must give what its ops give one by one: the same graph loaded with its
// intermediate values among the outputs fuses nothing, so it is the yardstick. Buffers reused from
// an earlier call must carry nothing of it into the next one. The sigmoid's own exponential must
// stay within a few float roundings of the exact value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "scene/nn/model.hpp"
#include "scene/nn_tiny_model.hpp"
#include "support/fixtures.hpp"

namespace trevane::scene::nn {
namespace {

using testing::ints;
using testing::text;
using testing::texts;
using testing::TinyModel;

// Values on both sides of every kink the fused activations have (0, 6, and -3 and 3 for
// hard-swish).
Tensor ramp(Shape shape) {
  Tensor x = Tensor::zeros(std::move(shape));
  for (size_t k = 0; k < x.f.size(); ++k) {
    x.f[k] = -7.25f + 0.5f * static_cast<float>((k * 7) % 31);
  }
  return x;
}

nlohmann::json conv_attr(std::vector<std::string> fused = {}) {
  return {{"strides", ints({1, 1, 1, 1})}, {"padding", text("SAME")}, {"fused_ops", texts(fused)}};
}

// A 3x3 convolution from 2 to 3 channels with weights of both signs.
void add_filter(TinyModel& m) {
  std::vector<float> w(3 * 3 * 2 * 3);
  for (size_t k = 0; k < w.size(); ++k)
    w[k] = 0.25f * static_cast<float>(static_cast<int>(k % 9) - 4);
  m.constant("w", {3, 3, 2, 3}, w);
  m.constant("bias", {3}, {1.5f, -2.0f, 0.25f});
}

struct Chain {
  const char* what;
  std::function<void(TinyModel&)> build;  // input "x" [1,4,4,2], output "y"
  std::vector<std::string> intermediates;
  bool rounding_may_differ;  // a bias folded into the convolution adds in another order
};

const std::vector<Chain>& chains() {
  static const std::vector<Chain> s = {
      {"convolution, bias Add, Relu6",
       [](TinyModel& m) {
         add_filter(m);
         m.node("c", "Conv2D", {"x", "w"}, conv_attr());
         m.node("b", "Add", {"c", "bias"});
         m.node("y", "Relu6", {"b"});
       },
       {"c", "b"},
       true},
      {"bias as the first operand, then a depthwise convolution's Relu",
       [](TinyModel& m) {
         m.constant("dw", {3, 3, 2, 1},
                    {1, -2, 0.5f, 1, -1, 2, 0, 1, 3, -1, 1, 1, 0.5f, 0, 2, -3, 1, 1});
         m.constant("bias2", {1, 1, 1, 2}, {-1.0f, 2.5f});
         m.node("c", "DepthwiseConv2dNative", {"x", "dw"}, conv_attr());
         m.node("b", "AddV2", {"bias2", "c"});
         m.node("y", "Relu", {"b"});
       },
       {"c", "b"},
       true},
      {"Relu6 after a convolution that already clamps with Relu",
       [](TinyModel& m) {
         add_filter(m);
         m.node("c", "_FusedConv2D", {"x", "w", "bias"}, conv_attr({"BiasAdd", "Relu"}));
         m.node("y", "Relu6", {"c"});
       },
       {"c"},
       false},
      {"a bias after a clamp stays a separate Add",
       [](TinyModel& m) {
         add_filter(m);
         m.node("c", "_FusedConv2D", {"x", "w", "bias"}, conv_attr({"BiasAdd", "Relu6"}));
         m.node("y", "Add", {"c", "bias"});
       },
       {"c"},
       false},
      {"residual Add, then Relu",
       [](TinyModel& m) {
         add_filter(m);
         m.constant("s", {}, {-1.5f});
         m.node("c", "_FusedConv2D", {"x", "w", "bias"}, conv_attr({"BiasAdd"}));
         m.node("d", "Mul", {"c", "s"});
         m.node("a", "AddV2", {"c", "d"});
         m.node("y", "Relu", {"a"});
       },
       {"c", "d", "a"},
       false},
      {"a convolution's result plus another value, then Relu6",
       [](TinyModel& m) {
         add_filter(m);
         m.constant("s", {}, {-1.5f});
         m.node("e", "Conv2D", {"x", "w"}, conv_attr());
         m.node("d", "Mul", {"e", "s"});
         m.node("c", "_FusedConv2D", {"x", "w", "bias"}, conv_attr({"BiasAdd"}));
         m.node("a", "AddV2", {"d", "c"});
         m.node("y", "Relu6", {"a"});
       },
       {"d", "c", "a"},
       false},
      {"a clamped convolution plus a value it broadcasts against",
       [](TinyModel& m) {
         add_filter(m);
         m.constant_int("axes", {2}, {1, 2});
         m.node("e", "Conv2D", {"x", "w"}, conv_attr());
         m.node("mean", "Mean", {"e", "axes"}, {{"keep_dims", testing::flag(true)}});
         m.node("c", "_FusedConv2D", {"x", "w", "bias"}, conv_attr({"BiasAdd", "Relu"}));
         m.node("y", "Add", {"c", "mean"});
       },
       {"mean", "c"},
       false},
      {"hard-swish, operands in either order",
       [](TinyModel& m) {
         m.constant("sixth", {}, {1.0f / 6.0f});
         m.constant("three", {}, {3.0f});
         m.node("m", "Mul", {"sixth", "x"});
         m.node("a", "AddV2", {"x", "three"});
         m.node("r", "Relu6", {"a"});
         m.node("y", "Mul", {"r", "m"});
       },
       {"m", "a", "r"},
       false},
      {"a convolution's hard-swish",
       [](TinyModel& m) {
         add_filter(m);
         m.constant("sixth", {}, {1.0f / 6.0f});
         m.constant("three", {}, {3.0f});
         m.node("c", "_FusedConv2D", {"x", "w", "bias"}, conv_attr({"BiasAdd"}));
         m.node("m", "Mul", {"c", "sixth"});
         m.node("a", "AddV2", {"three", "c"});
         m.node("r", "Relu6", {"a"});
         m.node("y", "Mul", {"m", "r"});
       },
       {"c", "m", "a", "r"},
       false},
      {"concatenation, then Relu6",
       [](TinyModel& m) {
         add_filter(m);
         m.constant_int("axis", {}, {-1});
         m.node("c", "Conv2D", {"x", "w"}, conv_attr());
         m.node("k", "ConcatV2", {"c", "x", "axis"});
         m.node("y", "Relu6", {"k"});
       },
       {"k"},
       false},
      {"a convolution that two chains read",
       [](TinyModel& m) {
         add_filter(m);
         m.node("c", "Conv2D", {"x", "w"}, conv_attr());
         m.node("b", "Add", {"c", "bias"});
         m.node("r", "Relu", {"c"});
         m.node("y", "Sub", {"r", "b"});
       },
       {"b", "r"},
       true},
  };
  return s;
}

class NnFusion : public ::testing::TestWithParam<Kernels> {};

TEST_P(NnFusion, FusedChainsGiveWhatTheOpsGiveOneByOne) {
  for (const Chain& chain : chains()) {
    SCOPED_TRACE(chain.what);
    TinyModel m;
    m.input("x", {1, 4, 4, 2});
    chain.build(m);
    trevane::testing::TempDir dir;
    const auto path = m.write(dir.path());
    std::vector<std::string> everything = chain.intermediates;
    everything.push_back("y");
    const Model fused = Model::load(path, {{"y"}, GetParam()});
    const Model apart = Model::load(path, {everything, GetParam()});
    const Tensor x = ramp({1, 4, 4, 2});
    const Tensor got = fused.run({{"x", x}}, {"y"}).at("y");
    const auto want = apart.run({{"x", x}}, everything);
    ASSERT_EQ(got.shape, want.at("y").shape);
    if (!chain.rounding_may_differ) {
      EXPECT_EQ(got.f, want.at("y").f);
      continue;
    }
    for (size_t k = 0; k < got.f.size(); ++k) {
      EXPECT_NEAR(got.f[k], want.at("y").f[k], 1e-5f * (1.0f + std::abs(want.at("y").f[k])))
          << "value " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, NnFusion, ::testing::Values(Kernels::xnnpack, Kernels::reference),
                         [](const auto& info) {
                           return info.param == Kernels::xnnpack ? "xnnpack" : "loops";
                         });

// Values the loader fused away are still there for a caller who asks for them by name later.
TEST(NnFusion, AbsorbedNodesStillAnswerByName) {
  TinyModel m;
  m.input("x", {1, 4, 4, 2});
  add_filter(m);
  m.node("c", "Conv2D", {"x", "w"}, conv_attr());
  m.node("b", "Add", {"c", "bias"});
  m.node("y", "Relu", {"b"});
  trevane::testing::TempDir dir;
  const Model model = Model::load(m.write(dir.path()), {{"y"}});
  const auto out = model.run({{"x", ramp({1, 4, 4, 2})}}, {"y", "b"});
  const Tensor& b = out.at("b");
  ASSERT_EQ(b.f.size(), out.at("y").f.size());
  EXPECT_LT(*std::min_element(b.f.begin(), b.f.end()), 0.0f) << "the unclamped sum";
  for (size_t k = 0; k < b.f.size(); ++k) EXPECT_EQ(out.at("y").f[k], std::max(b.f[k], 0.0f));
}

// An output of which only the leading channels are read is computed that narrow where the graph
// allows it, with those channels' values unchanged, and left whole wherever it does not.
TEST(NnNarrowing, OnlyTheLeadingChannelsWhereNothingElseNeedsTheRest) {
  struct Case {
    const char* what;
    std::function<void(TinyModel&)> build;  // input "x" [1,4,4,2], output "y" of 3 channels
    std::vector<std::string> outputs;
    int64_t kept_channels;  // what "y" ends up with when 2 are asked for
  };
  const std::vector<Case> cases = {
      {"convolution, Sigmoid, Identity",
       [](TinyModel& m) {
         add_filter(m);
         m.node("c", "Conv2D", {"x", "w"}, conv_attr());
         m.node("s", "Sigmoid", {"c"});
         m.node("y", "Identity", {"s"});
       },
       {"y"},
       2},
      {"convolution with its bias and Relu6 fused",
       [](TinyModel& m) {
         add_filter(m);
         m.node("y", "_FusedConv2D", {"x", "w", "bias"}, conv_attr({"BiasAdd", "Relu6"}));
       },
       {"y"},
       2},
      {"the convolution's value is also asked for",
       [](TinyModel& m) {
         add_filter(m);
         m.node("c", "Conv2D", {"x", "w"}, conv_attr());
         m.node("y", "Relu", {"c"});
       },
       {"y", "c"},
       3},
      {"a bias Add between: not channel by channel in general",
       [](TinyModel& m) {
         add_filter(m);
         m.node("c", "Conv2D", {"x", "w"}, conv_attr());
         m.node("y", "Add", {"c", "bias"});
       },
       {"y"},
       3},
      {"the filter is shared with another convolution",
       [](TinyModel& m) {
         add_filter(m);
         m.node("y", "Conv2D", {"x", "w"}, conv_attr());
         m.node("z", "Conv2D", {"x", "w"}, conv_attr());
       },
       {"y", "z"},
       3},
  };
  for (const Kernels kernels : {Kernels::xnnpack, Kernels::reference}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      TinyModel m;
      m.input("x", {1, 4, 4, 2});
      c.build(m);
      trevane::testing::TempDir dir;
      const auto path = m.write(dir.path());
      LoadOptions narrow{c.outputs, kernels};
      narrow.leading_channels["y"] = 2;
      const Tensor x = ramp({1, 4, 4, 2});
      const auto got = Model::load(path, narrow).run({{"x", x}}, c.outputs);
      const auto whole = Model::load(path, {c.outputs, kernels}).run({{"x", x}}, c.outputs);
      const Tensor& y = got.at("y");
      ASSERT_EQ(y.shape, (Shape{1, 4, 4, c.kept_channels}));
      for (int64_t p = 0; p < 16; ++p)
        for (int64_t ch = 0; ch < c.kept_channels; ++ch)
          EXPECT_EQ(y.f[static_cast<size_t>(p * c.kept_channels + ch)],
                    whole.at("y").f[static_cast<size_t>(p * 3 + ch)]);
      for (const auto& other : c.outputs) {
        if (other == "y") continue;
        EXPECT_EQ(got.at(other).f, whole.at(other).f) << other;
      }
    }
  }
}

// Broadcasts that take the contiguous and scalar paths, with Sub so an operand swap shows.
TEST(NnElementwise, BroadcastsKeepTheOperandOrder) {
  struct Case {
    const char* what;
    Shape a, b;
    std::vector<float> expect;
  };
  // A picture's three channels against one value per channel, over more values than one step of
  // the loop covers: (k + 1) - (k % 3 + 1), and its opposite with the operands swapped.
  std::vector<float> picture_minus_row(9 * 11 * 3), row_minus_picture(picture_minus_row.size());
  for (size_t k = 0; k < picture_minus_row.size(); ++k) {
    picture_minus_row[k] = static_cast<float>(k - k % 3);
    row_minus_picture[k] = -picture_minus_row[k];
  }
  const std::vector<Case> cases = {
      {"scalar on the right", {1, 1, 2, 2}, {}, {-9, -8, -7, -6}},
      {"channel vector on the right, over a picture", {1, 9, 11, 3}, {1, 1, 1, 3},
       picture_minus_row},
      {"channel vector on the left, over a picture", {1, 1, 1, 3}, {1, 9, 11, 3},
       row_minus_picture},
      {"scalar on the left", {}, {1, 1, 2, 2}, {9, 8, 7, 6}},
      {"channel vector on the left", {1, 1, 1, 2}, {1, 1, 2, 2}, {0, 0, -2, -2}},
      {"both broadcast", {1, 2, 1, 1}, {1, 1, 1, 2}, {0, -1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TinyModel m;
    m.input("a", std::vector<int>(c.a.begin(), c.a.end()));
    m.input("b", std::vector<int>(c.b.begin(), c.b.end()));
    m.node("y", "Sub", {"a", "b"});
    trevane::testing::TempDir dir;
    const Model model = Model::load(m.write(dir.path()), {{"y"}});
    // Operands count up from 1; a scalar is 10.
    const auto operand = [](const Shape& s) {
      Tensor t = Tensor::zeros(s);
      for (size_t k = 0; k < t.f.size(); ++k)
        t.f[k] = s.empty() ? 10.0f : static_cast<float>(k + 1);
      return t;
    };
    const Tensor y = model.run({{"a", operand(c.a)}, {"b", operand(c.b)}}, {"y"}).at("y");
    EXPECT_EQ(y.f, c.expect);
  }
}

TEST(NnElementwise, SigmoidStaysWithinAFewRoundingsOfTheExactValue) {
  TinyModel m;
  m.input("x", {-1});
  m.node("y", "Sigmoid", {"x"});
  trevane::testing::TempDir dir;
  const Model model = Model::load(m.write(dir.path()), {{"y"}});
  std::vector<float> xs;
  for (int k = -9000; k <= 9000; ++k) xs.push_back(static_cast<float>(k) * 0.00973f);
  for (float edge : {-88.8f, -88.5f, -87.4f, 87.4f, 88.5f, 88.8f, -200.0f, 200.0f, 0.0f}) {
    xs.push_back(edge);
  }
  const auto n = static_cast<int64_t>(xs.size());
  const Tensor y = model.run({{"x", Tensor::of({n}, xs)}}, {"y"}).at("y");
  double worst = 0;
  for (size_t k = 0; k < xs.size(); ++k) {
    const double exact = 1.0 / (1.0 + std::exp(-static_cast<double>(xs[k])));
    if (exact < 1e-37) {
      EXPECT_LT(y.f[k], 1e-37f) << "x = " << xs[k];
      continue;
    }
    worst = std::max(worst, std::abs(y.f[k] - exact) / exact);
  }
  // glibc's expf gives 1.5e-7; the engine's own exponential 2.8e-7.
  EXPECT_LT(worst, 4e-7);
  EXPECT_EQ(y.f[xs.size() - 1], 0.5f);
  EXPECT_EQ(y.f[xs.size() - 2], 1.0f);
  EXPECT_EQ(y.f[xs.size() - 3], 0.0f);
}

// A reshape takes its operand's values over only when nothing reads them after it: values asked
// for, or read again by a later node, stay whole.
TEST(NnGraph, ReshapesHandValuesOnOnlyWhenNobodyElseReadsThem) {
  TinyModel m;
  m.input("x", {1, 4, 4, 2});
  add_filter(m);
  m.constant_int("flat", {2}, {16, 3});
  m.constant_int("axis", {}, {0});
  m.node("c", "Conv2D", {"x", "w"}, conv_attr());
  m.node("e", "ExpandDims", {"c", "axis"});
  m.node("s", "Squeeze", {"e"}, {{"squeeze_dims", ints({0})}});
  m.node("y", "Reshape", {"s", "flat"});
  m.node("z", "Relu", {"c"});  // reads c after the reshapes, whatever the order they run in
  trevane::testing::TempDir dir;
  const auto path = m.write(dir.path());
  const Tensor x = ramp({1, 4, 4, 2});
  const Tensor c = Model::load(path, {{"c"}}).run({{"x", x}}, {"c"}).at("c");
  for (const std::vector<std::string>& asked :
       {std::vector<std::string>{"y", "z"}, {"z", "y", "c"}, {"y", "s", "c"}}) {
    SCOPED_TRACE(asked.front() + "," + asked[1]);
    const auto out = Model::load(path, {asked}).run({{"x", x}}, asked);
    EXPECT_EQ(out.at("y").shape, (Shape{16, 3}));
    EXPECT_EQ(out.at("y").f, c.f);
    for (const auto& name : asked) {
      if (name == "z") {
        for (size_t k = 0; k < c.f.size(); ++k) EXPECT_EQ(out.at("z").f[k], std::max(c.f[k], 0.0f));
      } else if (name != "y") {
        EXPECT_EQ(out.at(name).f, c.f) << name;
      }
    }
  }
}

// The second call reuses the first call's buffers: a padded border must be zero again and no
// value of the first input may show through, whatever the sizes.
TEST(NnGraph, ReusedBuffersCarryNothingOver) {
  TinyModel m;
  m.input("x", {1, -1, -1, 2});
  add_filter(m);
  m.constant_int("pads", {4, 2}, {0, 0, 1, 2, 2, 1, 0, 0});
  m.node("c", "_FusedConv2D", {"x", "w", "bias"}, conv_attr({"BiasAdd", "Relu"}));
  m.node("p", "Pad", {"c", "pads"});
  m.node("y", "Relu6", {"p"});
  trevane::testing::TempDir dir;
  const auto path = m.write(dir.path());
  const Model reused = Model::load(path, {{"y"}});
  Tensor big = ramp({1, 40, 40, 2});
  for (float& v : big.f) v = 100.0f + std::abs(v);
  reused.run({{"x", big}}, {"y"});
  for (int side : {40, 36, 24}) {
    SCOPED_TRACE(side);
    const Tensor x = ramp({1, side, side, 2});
    const Model fresh = Model::load(path, {{"y"}});
    const auto again = reused.run({{"x", x}}, {"y", "y:0"});
    EXPECT_EQ(again.at("y").f, fresh.run({{"x", x}}, {"y"}).at("y").f);
    EXPECT_EQ(again.at("y:0").f, again.at("y").f) << "one value asked for twice";
  }
}

}  // namespace
}  // namespace trevane::scene::nn
