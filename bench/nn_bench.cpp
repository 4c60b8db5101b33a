// Scene-model inference, one call on one thread, as a develop worker runs it: the four graphs cut
// where the detectors read them, on XNNPACK and on the plain loops it replaced; then the whole
// detection of a crowded race photo, where the per-person models run six times. Skips models
// that are not installed (scripts/fetch-models) and a missing fixtures folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "develop/image_io.hpp"
#include "develop/options.hpp"
#include "develop/resample.hpp"
#include "scene/detectors.hpp"
#include "scene/nn/conv_gemm.hpp"
#include "scene/nn/depthwise.hpp"
#include "scene/nn/model.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace trevane::scene::nn;

struct ModelCase {
  const char* name;
  const char* input;
  std::vector<std::string> outputs;
};

const std::vector<ModelCase>& model_cases() {
  static const std::vector<ModelCase> s = {
      {"centernet", "tower_0/images", {"tower_0/keypoints", "tower_0/wh"}},
      {"movenet-lightning",
       "input",
       {"StatefulPartitionedCall/Sigmoid", "StatefulPartitionedCall/Sigmoid_1",
        "StatefulPartitionedCall/kpt_regress_0/conv2d_6/BiasAdd",
        "StatefulPartitionedCall/kpt_offset_0/conv2d_7/BiasAdd"}},
      {"blazeface-back", "input", {"Identity", "Identity_1", "Identity_2", "Identity_3"}},
      {"selfie", "input_1", {"activation_10"}},
  };
  return s;
}

void run_model(benchmark::State& state, const ModelCase& mc, Kernels kernels) {
  const auto dir = find_models_dir(std::nullopt);
  if (!dir || !std::filesystem::exists(*dir / mc.name / "model.json")) {
    state.SkipWithError("model not installed");
    return;
  }
  const Model model = Model::load(*dir / mc.name, {mc.outputs, kernels});
  Shape shape = model.input_shape(mc.input);
  const DType dtype = model.input_dtype(mc.input);
  Tensor x = Tensor::zeros(shape, dtype);
  uint32_t h = 12345;
  for (int64_t k = 0; k < x.size(); ++k) {
    h = h * 1664525u + 1013904223u;
    const auto v = static_cast<int32_t>(h >> 24);  // an image-like 0..255
    if (dtype == DType::int32) {
      x.i[static_cast<size_t>(k)] = v;
    } else {
      x.f[static_cast<size_t>(k)] = static_cast<float>(v) / 255.0f;
    }
  }
  const TensorMap feed = {{mc.input, x}};
  model.run(feed, mc.outputs);  // the first call packs the weights into its workspace
  for (auto _ : state) benchmark::DoNotOptimize(model.run(feed, mc.outputs));
}

// People, poses, faces and masks of the 800 px analysis copy, as a develop worker computes them
// (the horizon estimate, which is no network, left out).
void scene_of(benchmark::State& state, const char* photo) {
  const auto fixtures = trevane::testing::fixtures_dir();
  const auto* models = trevane::scene::detector_models();
  if (!fixtures || !models) {
    state.SkipWithError("fixtures or models absent");
    return;
  }
  namespace dev = trevane::develop;
  const auto loaded = dev::load_image(*fixtures / "race" / photo, dev::DevelopOptions{});
  const dev::Image8 small =
      dev::fit_within(dev::quantise(loaded.image), 800, dev::Filter::triangle);
  size_t people = trevane::scene::run_detectors(*models, small).people.size();  // packs weights
  for (auto _ : state) {
    const auto scene = trevane::scene::run_detectors(*models, small);
    people = scene.people.size();
  }
  state.counters["people"] = static_cast<double>(people);
}

// The convolutions' matrix-product kernel on the shapes the networks give it most (pixels,
// filter rows, output channels), in floating-point operations per second.
void BM_ConvGemm(benchmark::State& state) {
  if (!gemm_kernel_available()) {
    state.SkipWithError("no AVX2 and FMA");
    return;
  }
  const int64_t pixels = state.range(0), rows = state.range(1), cout = state.range(2);
  // Aligned as the graph's tensors are.
  Floats in(static_cast<size_t>(pixels * rows), 0.5f), out(static_cast<size_t>(pixels * cout));
  const std::vector<float> filter(static_cast<size_t>(rows * cout), 0.25f),
      bias(static_cast<size_t>(cout), 1.0f);
  const GemmWeights w = pack_gemm(filter.data(), bias.data(), rows, cout, 0.0f, 6.0f);
  for (auto _ : state) {
    run_gemm(w, in.data(), pixels, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["flops"] = benchmark::Counter(
      2.0 * static_cast<double>(pixels * rows * cout) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvGemm)
    ->Args({128 * 128, 24, 24})
    ->Args({256 * 256, 16, 64})
    ->Args({48 * 48, 24, 144})
    ->Args({12 * 12, 96, 576})
    ->Args({6 * 6, 960, 160})
    ->Args({128 * 128, 16, 4})
    ->Unit(benchmark::kMicrosecond);

// A k x k window over a square input of `cin` channels, padding "same".
Window same_window(int64_t side, int64_t cin, int64_t k, int64_t stride) {
  Window g;
  g.h = g.w = side, g.cin = cin, g.kh = g.kw = k, g.sh = g.sw = stride;
  g.oh = g.ow = (side + stride - 1) / stride;
  const int64_t pad = std::max<int64_t>(0, (g.oh - 1) * stride + k - side);
  g.pad_top = g.pad_left = pad / 2;
  return g;
}

// Its input, picture-like values, aligned as the graph's tensors are.
Floats window_input(const Window& g) {
  Floats in(static_cast<size_t>(g.h * g.w * g.cin));
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 251) / 251.0f;
  return in;
}

// The depthwise kernel on the networks' shallow layers (input side, channels, stride; padding
// "same"), its buffers aligned as the graph's tensors are, in floating-point operations per second.
void BM_Depthwise(benchmark::State& state) {
  const int64_t side = state.range(0), ch = state.range(1), stride = state.range(2);
  if (!depthwise_kernel_takes(3, 3, stride, stride, 1, 1, ch, 1)) {
    state.SkipWithError("the depthwise kernel does not take this layer on this processor");
    return;
  }
  const Window g = same_window(side, ch, 3, stride);
  const Floats in = window_input(g);
  Floats out(static_cast<size_t>(g.oh * g.ow * ch));
  const std::vector<float> filter(static_cast<size_t>(9 * ch), 0.25f),
      bias(static_cast<size_t>(ch), 1.0f);
  const DepthwiseWeights w = pack_depthwise(filter.data(), bias.data(), ch, 0.0f, 6.0f);
  for (auto _ : state) {
    run_depthwise(w, g, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["flops"] = benchmark::Counter(
      18.0 * static_cast<double>(g.oh * g.ow * ch) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Depthwise)
    ->Args({128, 24, 1})
    ->Args({96, 32, 1})
    ->Args({128, 72, 1})
    ->Args({48, 96, 1})
    ->Args({96, 32, 2})
    ->Unit(benchmark::kMicrosecond);

// Windowed convolutions as the networks' first layers run them: a photo's three channels, taps
// read where they lie and gathered only past the edges (input side, kernel side, stride, output
// channels; padding "same").
void BM_WindowConv(benchmark::State& state) {
  if (!gemm_kernel_available()) {
    state.SkipWithError("no AVX2 and FMA");
    return;
  }
  const int64_t side = state.range(0), k = state.range(1), stride = state.range(2),
                cout = state.range(3), cin = 3;
  const Window g = same_window(side, cin, k, stride);
  const Floats in = window_input(g);
  Floats out(static_cast<size_t>(g.oh * g.ow * cout));
  const std::vector<float> filter(static_cast<size_t>(k * k * cin * cout), 0.25f),
      bias(static_cast<size_t>(cout), 1.0f);
  const GemmWeights w = pack_gemm(filter.data(), bias.data(), k * k * cin, cout, 0.0f, 6.0f);
  for (auto _ : state) {
    run_window_gemm(w, g, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["flops"] =
      benchmark::Counter(2.0 * static_cast<double>(g.oh * g.ow * k * k * cin * cout) *
                             static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WindowConv)
    ->Args({512, 3, 2, 16})  // CenterNet
    ->Args({256, 5, 2, 24})  // BlazeFace
    ->Args({192, 3, 2, 32})  // MoveNet
    ->Args({256, 3, 2, 16})  // selfie segmentation
    ->Unit(benchmark::kMicrosecond);

const int registered = [] {
  for (const ModelCase& mc : model_cases()) {
    for (Kernels k : {Kernels::xnnpack, Kernels::reference}) {
      const std::string name =
          std::string("nn/") + mc.name + (k == Kernels::xnnpack ? "/xnnpack" : "/loops");
      benchmark::RegisterBenchmark(name.c_str(), [&mc, k](benchmark::State& s) {
        run_model(s, mc, k);
      })->Unit(benchmark::kMillisecond);
    }
  }
  // Six people, all of them analysed: the race photo with exactly six detections.
  benchmark::RegisterBenchmark("scene/six_people_one_core", [](benchmark::State& s) {
    scene_of(s, "0058-IMG_0081.JPG");
  })->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
