// Per-photo costs of the resampling and filter steps on the hot path: the reduction of a
// full-size decode to working size, the 8-bit fit-within at export and detection sizes, and the
// clarity unsharp mask on an export-sized luma plane.
#include <benchmark/benchmark.h>

#include <utility>

#include "develop/filters.hpp"
#include "develop/image.hpp"
#include "develop/parallel.hpp"
#include "develop/resample.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace trevane::develop;

void BM_FitMaxSide_6000x4000_to_3000(benchmark::State& state) {
  const Image src = trevane::testing::synthetic_photo(6000, 4000);
  for (auto _ : state) {
    // The pipeline hands its decode over by move; the copy that stands in for it is not timed.
    state.PauseTiming();
    Image in = src.clone();
    state.ResumeTiming();
    Image out = fit_max_side(std::move(in), 3000);
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    in = Image();
    out = Image();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FitMaxSide_6000x4000_to_3000)->Unit(benchmark::kMillisecond);

void BM_FitWithin8_3000x2000(benchmark::State& state) {
  const Image8 src = quantise(trevane::testing::synthetic_photo(3000, 2000));
  const int side = static_cast<int>(state.range(0));
  const Filter filter = state.range(1) ? Filter::triangle : Filter::lanczos;
  for (auto _ : state) {
    Image8 out = fit_within(src, side, filter);
    benchmark::DoNotOptimize(out.data());
  }
}
// 2000: the longer side of an export smaller than the working size (direct Lanczos);
// 800: detection (triangle, factor 3.75); 384: thumbnails and analysis (block pre-reduction).
BENCHMARK(BM_FitWithin8_3000x2000)
    ->Args({2000, 0})
    ->Args({800, 1})
    ->Args({384, 0})
    ->Unit(benchmark::kMillisecond);

// The sharpness check's luma: a runners' region of 1000 x 1300 reduced to 384 (triangle, factor
// 3.4); arg 1 a plane of 1300 x 1000 to 1000 (factor 1.3).
void BM_FitWithinPlane8(benchmark::State& state) {
  const Image8 rgb = quantise(trevane::testing::synthetic_photo(1000, 1300));
  const Plane8 luma = std::move(rgb_to_ycbcr(rgb)[0]);
  const Plane8 src =
      state.range(0) == 0 ? luma.clone() : resize(luma, 1300, 1000, Filter::triangle);
  const int side = state.range(0) == 0 ? 384 : 1000;
  for (auto _ : state) {
    Plane8 out = fit_within(src, side, Filter::triangle);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FitWithinPlane8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UnsharpMask_3000x2000(benchmark::State& state) {
  const Image8 rgb = quantise(trevane::testing::synthetic_photo(3000, 2000));
  const Plane8 luma = std::move(rgb_to_ycbcr(rgb)[0]);
  const float radius = static_cast<float>(state.range(0)) / 10.0f;
  set_pixel_threads(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    Plane8 out = unsharp_mask(luma, radius, 6, 1);
    benchmark::DoNotOptimize(out.data());
  }
  set_pixel_threads(1);
}
// Clarity (radius 28) and sharpening (radius 1.2), on one thread (a develop worker) and on two
// (a photo developed alone): the CPU time is the whole process's.
BENCHMARK(BM_UnsharpMask_3000x2000)
    ->ArgsProduct({{280, 12}, {1, 2}})
    ->ArgNames({"radius10", "threads"})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
