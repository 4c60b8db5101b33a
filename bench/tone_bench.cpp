// The two tone engines on the same 3000 x 2000 photo (the export size), measured in one run so the
// ratio does not depend on how busy the machine was between two runs, and the adaptive engine's
// steps on their own. The photo is a real race photo brought to 3000 x 2000 when the shared
// fixtures are there, a synthetic one otherwise. Times are CPU time of the calling thread: every
// step runs on one core.
#include <benchmark/benchmark.h>
#include <time.h>

#include <filesystem>

#include "develop/adaptive_tone.hpp"
#include "develop/colour.hpp"
#include "develop/exposure.hpp"
#include "develop/image_io.hpp"
#include "develop/local_tone.hpp"
#include "develop/pipeline.hpp"
#include "develop/profile.hpp"
#include "develop/resample.hpp"
#include "develop/scene_key.hpp"
#include "develop/sigmoid.hpp"
#include "support/fixtures.hpp"
#include "support/npz_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trevane;

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

const develop::Image& photo() {
  static const develop::Image img = [] {
    const auto dir = testing::fixtures_dir();
    const fs::path race = dir ? *dir / "race" / "0009-IMG_0027.JPG" : fs::path();
    if (race.empty() || !fs::exists(race)) return testing::synthetic_photo(3000, 2000, 3);
    const develop::Image src = develop::load_image(race, {}).image;
    develop::Image out(3000, 2000);
    for (int c = 0; c < 3; ++c)
      develop::insert_channel(
          out, develop::resize_plane(develop::extract_channel(src, c), 3000, 2000), c);
    return develop::clip01(out);
  }();
  return img;
}

develop::DevelopOptions engine(const char* name) {
  develop::DevelopOptions o;
  o.tone_engine = name;
  return o;
}

// Both engines on the same photo in every iteration; the counters are per photo. The adaptive
// engine also runs with its local tone mapping off: that is its floor, what it cost before the
// scene key gave race photos enough near-white pixels for the local tone mapping to act.
void BM_AutoDevelopAdaptiveVsSigmoid(benchmark::State& state) {
  const develop::Image& img = photo();
  const auto sigmoid = engine("sigmoid"), adaptive = engine("adaptive");
  auto floor = adaptive;
  floor.local_tonemap = 0.0;
  double t_sigmoid = 0, t_adaptive = 0, t_floor = 0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    benchmark::DoNotOptimize(develop::auto_develop(img.clone(), sigmoid));
    const double t1 = thread_seconds();
    benchmark::DoNotOptimize(develop::auto_develop(img.clone(), adaptive));
    const double t2 = thread_seconds();
    benchmark::DoNotOptimize(develop::auto_develop(img.clone(), floor));
    const double t3 = thread_seconds();
    t_sigmoid += t1 - t0;
    t_adaptive += t2 - t1;
    t_floor += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sigmoid_ms"] = 1000 * t_sigmoid / n;
  state.counters["adaptive_ms"] = 1000 * t_adaptive / n;
  state.counters["adaptive_floor_ms"] = 1000 * t_floor / n;
  state.counters["adaptive_over_sigmoid"] = t_adaptive / t_sigmoid;
}
BENCHMARK(BM_AutoDevelopAdaptiveVsSigmoid)->Unit(benchmark::kMillisecond)->Iterations(5);

// What local tone mapping really receives on the adaptive path: the photo after exposure, the
// tone curve and saturation.
const develop::Image& before_local_tone() {
  static const develop::Image img = [] {
    develop::Metrics m;
    const develop::DevelopOptions o = engine("adaptive");
    develop::Image x = develop::auto_exposure(photo().clone(), o, m, std::nullopt);
    x = develop::adaptive_tone(std::move(x), m, {}, {}, std::nullopt, nullptr);
    return develop::apply_saturation(std::move(x), o.saturation);
  }();
  return img;
}

void BM_LocalTonemap3000x2000(benchmark::State& state) {
  const develop::Image& img = before_local_tone();
  develop::Metrics m;
  for (auto _ : state) {
    state.PauseTiming();
    develop::Image in = img.clone();
    state.ResumeTiming();
    benchmark::DoNotOptimize(develop::local_tonemap_highlights(std::move(in), 0.8, m, true));
  }
  // Zero would mean the photo has too few near-white pixels and the step returned at once.
  state.counters["dose"] = m.number("local_tonemap");
}
BENCHMARK(BM_LocalTonemap3000x2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_HighlightRolloff3000x2000(benchmark::State& state) {
  const develop::Image& img = before_local_tone();
  develop::Metrics m;
  for (auto _ : state) {
    state.PauseTiming();
    develop::Image in = img.clone();
    state.ResumeTiming();
    benchmark::DoNotOptimize(develop::highlight_rolloff(std::move(in), 0.5, m));
  }
}
BENCHMARK(BM_HighlightRolloff3000x2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_AdaptiveToneCurve3000x2000(benchmark::State& state) {
  const develop::Image& img = photo();
  for (auto _ : state) {
    state.PauseTiming();
    develop::Image in = img.clone();
    state.ResumeTiming();
    develop::Metrics m;
    benchmark::DoNotOptimize(
        develop::adaptive_tone(std::move(in), m, {}, {}, std::nullopt, nullptr));
  }
}
BENCHMARK(BM_AdaptiveToneCurve3000x2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_AutoExposure3000x2000(benchmark::State& state) {
  const develop::Image& img = photo();
  const develop::DevelopOptions o = engine("adaptive");
  for (auto _ : state) {
    state.PauseTiming();
    develop::Image in = img.clone();
    state.ResumeTiming();
    develop::Metrics m;
    benchmark::DoNotOptimize(develop::auto_exposure(std::move(in), o, m, std::nullopt));
  }
}
BENCHMARK(BM_AutoExposure3000x2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// What the key costs each photo of either engine, beside the exposure it moves.
void BM_SceneKey3000x2000(benchmark::State& state) {
  const develop::Image& img = photo();
  for (auto _ : state) benchmark::DoNotOptimize(develop::estimate_scene_key(img).shift_ev);
}
BENCHMARK(BM_SceneKey3000x2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The sigmoid tone, single-threaded, of a JPEG darkened with a plain gain (held:0) and with its
// white held (held:1, a division more per value).
void BM_SigmoidToneWhiteHeld3000x2000(benchmark::State& state) {
  const bool held = state.range(0) != 0;
  const develop::Image& img = photo();
  const develop::SigmoidParams p = develop::sig_params(1.65);
  const develop::KeptGain kept = develop::sigmoid_kept_gain(0.2, -1.0);
  develop::Image work = img.clone();
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(img.data(), img.data() + img.size(), work.data());
    state.ResumeTiming();
    develop::sigmoid_tone_pixels(work.data(), work.data(), work.pixel_count(),
                                 held ? kept.gain : 0.5f, p, held ? kept.keep : 0.0f);
    benchmark::DoNotOptimize(work.data());
  }
}
BENCHMARK(BM_SigmoidToneWhiteHeld3000x2000)
    ->Unit(benchmark::kMillisecond)
    ->ArgName("held")
    ->Arg(0)
    ->Arg(1);

void BM_ColourProfile3000x2000(benchmark::State& state) {
  testing::TempDir dir;
  testing::write_profile(dir / "p.npz", 33, testing::identity_lattice(33));
  develop::load_colour_profile(dir / "p.npz");  // the table is built once per file version
  const develop::Image& img = photo();
  for (auto _ : state) {
    state.PauseTiming();
    develop::Image in = img.clone();
    state.ResumeTiming();
    develop::Metrics m;
    benchmark::DoNotOptimize(develop::apply_color_profile(std::move(in), dir / "p.npz", 0.8, m));
  }
}
BENCHMARK(BM_ColourProfile3000x2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
