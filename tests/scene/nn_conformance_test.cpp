// The engine against TensorFlow.js: each scene model runs on the inputs the reference script
// (tools/nn-reference) fed to TensorFlow.js's WebAssembly backend, cut at the nodes the detectors
// read, and every recorded sample must agree to a relative 1e-4. The inputs are regenerated here
// from the same formula, so only sampled outputs are stored. Skips when the models are absent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>

#include "scene/nn/model.hpp"

namespace trevane::scene::nn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kTolerance = 1e-4;
// Values smaller than their output's typical magnitude (its RMS) are judged against that magnitude
// instead of themselves: a conv output that cancels to 0.002 from terms of magnitude 40 carries
// their float32 rounding, so a per-value relative error there would measure summation order.
// Wrong padding or resampling moves values by a sizeable fraction of the RMS and still fails.
constexpr double kFloor = 1e-3;

fs::path reference_dir() {
  return fs::path(__FILE__).parent_path() / "nn_reference";
}

// Mirrors noise() and unit() in tools/nn-reference/make-reference.js.
double noise(uint32_t i, uint32_t seed) {
  uint32_t x = i + seed * 0x9e3779b9u;
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return static_cast<double>(x >> 8) / 16777216.0;
}

double unit(const std::string& pattern, uint32_t seed, const Shape& shape, int64_t i) {
  if (pattern == "noise") return noise(static_cast<uint32_t>(i), seed);
  const int64_t h = shape[1], w = shape[2], c = shape[3];
  const int64_t ch = i % c, px = (i / c) % w, py = (i / (c * w)) % h;
  return 0.6 * static_cast<double>(px) / static_cast<double>(w - 1) +
         0.3 * static_cast<double>(py) / static_cast<double>(h - 1) +
         0.05 * static_cast<double>(ch);
}

Tensor make_input(const json& ref, const json& kase) {
  const Shape shape = ref.at("shape").get<Shape>();
  const double lo = ref.at("range")[0], hi = ref.at("range")[1];
  const bool integer = ref.at("dtype") == "int32";
  Tensor t = Tensor::zeros(shape, integer ? DType::int32 : DType::float32);
  const std::string pattern = kase.at("pattern");
  const auto seed = kase.at("seed").get<uint32_t>();
  for (int64_t i = 0; i < t.size(); ++i) {
    const double v = lo + unit(pattern, seed, shape, i) * (hi - lo);
    if (integer) {
      t.i[static_cast<size_t>(i)] = static_cast<int32_t>(std::floor(v + 0.5));
    } else {
      t.f[static_cast<size_t>(i)] = static_cast<float>(v);
    }
  }
  return t;
}

// Both kernel sets: the XNNPACK path that ships and the plain loops it falls back to.
class NnConformance : public ::testing::TestWithParam<std::tuple<std::string, Kernels>> {
 protected:
  const std::string& model_name() const { return std::get<0>(GetParam()); }
};

TEST_P(NnConformance, MatchesTensorFlowJs) {
  const auto models = find_models_dir(std::nullopt);
  if (!models || !fs::exists(*models / model_name() / "model.json")) {
    GTEST_SKIP() << "model '" << model_name() << "' is not installed (run scripts/fetch-models)";
  }
  std::ifstream in(reference_dir() / (model_name() + ".json"));
  ASSERT_TRUE(in) << "missing reference for " << model_name();
  const json ref = json::parse(in);

  LoadOptions options;
  for (const auto& [name, _] : ref.at("cases")[0].at("outputs").items()) {
    options.outputs.push_back(name);
  }
  options.kernels = std::get<1>(GetParam());
  const Model model = Model::load(*models / model_name(), options);

  for (const json& kase : ref.at("cases")) {
    SCOPED_TRACE(kase.at("pattern").get<std::string>());
    const TensorMap out = model.run({{ref.at("input"), make_input(ref, kase)}}, options.outputs);
    for (const auto& [name, expect] : kase.at("outputs").items()) {
      SCOPED_TRACE(name);
      const Tensor& got = out.at(name);
      ASSERT_EQ(got.shape, expect.at("shape").get<Shape>());
      const auto stride = expect.at("stride").get<int64_t>();
      const auto& values = expect.at("values");
      double squares = 0.0;
      for (const json& v : values) squares += v.get<double>() * v.get<double>();
      const double floor =
          std::max(kFloor, std::sqrt(squares / static_cast<double>(values.size())));
      double worst = 0.0;
      int64_t worst_at = -1;
      for (size_t k = 0; k < values.size(); ++k) {
        const auto at = static_cast<size_t>(static_cast<int64_t>(k) * stride);
        const double b = values[k].get<double>();
        const double err = std::abs(got.f[at] - b) / std::max(std::abs(b), floor);
        if (err > worst) {
          worst = err;
          worst_at = static_cast<int64_t>(at);
        }
      }
      EXPECT_LE(worst, kTolerance) << "worst sample at flat index " << worst_at << ": "
                                   << got.f[static_cast<size_t>(std::max<int64_t>(worst_at, 0))];
      // The samples miss most elements; the absolute sum catches a fault confined to them.
      double abs_sum = 0.0;
      for (float v : got.f) abs_sum += std::abs(v);
      const double expect_sum = expect.at("abs_sum");
      EXPECT_LE(std::abs(abs_sum - expect_sum), kTolerance * std::max(expect_sum, kFloor));
      std::printf("[ conform  ] %s %s %s: max rel err %.3g\n", model_name().c_str(),
                  kase.at("pattern").get<std::string>().c_str(), name.c_str(), worst);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SceneModels, NnConformance,
                         ::testing::Combine(::testing::Values("centernet", "movenet-lightning",
                                                              "blazeface-back", "selfie"),
                                            ::testing::Values(Kernels::xnnpack,
                                                              Kernels::reference)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param);
                           for (char& c : name)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name + (std::get<1>(info.param) == Kernels::xnnpack ? "_xnnpack"
                                                                                      : "_loops");
                         });

}  // namespace
}  // namespace trevane::scene::nn
