// What developing in worker processes costs: one small photo developed in this process against
// the same photo sent to a warm worker (the pipe, the JSON and the output written by the child),
// the start of a fresh worker, and a whole dry run of about 100 real race photos with detection
// on, in process and through the workers, in the same program under the same load. Peak memory:
// this process and the largest worker (workers load the models; the agent itself no longer does).
// The race photos one after another on one core, as each worker develops them, give the cost per
// photo without the run's start and end: steadier than the dry run on a busy machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>

#include "agent/agent.hpp"
#include "agent/develop_worker.hpp"
#include "develop/huge_pages.hpp"
#include "develop/image_io.hpp"
#include "develop/parallel.hpp"
#include "shell/recording_desktop.hpp"
#include "support/fixtures.hpp"
#include "support/image_files.hpp"
#include "scene/detectors.hpp"
#include "shell/environment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trevane;

double max_rss_mb(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

develop::DevelopOptions small_options() {
  develop::DevelopOptions o;
  o.max_side = 800;
  return o;
}

// Arg 0: develop_file here; 1: through a warm worker.
void BM_DevelopSmallPhoto(benchmark::State& state) {
  testing::TempDir dir;
  testing::write_photo(dir / "P.jpg", 1200, 800);
  const auto opts = small_options();
  agent::DevelopWorkers workers({}, 300.0, 1);
  const bool in_worker = state.range(0) == 1;
  if (in_worker) workers.develop(dir / "P.jpg", dir / "out" / "P.jpg", opts);  // started, warm
  for (auto _ : state) {
    if (in_worker)
      benchmark::DoNotOptimize(workers.develop(dir / "P.jpg", dir / "out" / "P.jpg", opts));
    else
      benchmark::DoNotOptimize(framing::develop_file(dir / "P.jpg", dir / "out" / "P.jpg", opts));
  }
  state.SetLabel(in_worker ? "worker" : "in process");
}

// A fresh worker each time: the start (exec, libraries) plus one tiny photo.
void BM_WorkerStartAndFirstPhoto(benchmark::State& state) {
  testing::TempDir dir;
  testing::write_photo(dir / "T.jpg", 64, 48);
  develop::DevelopOptions opts;
  opts.max_side = 64;
  for (auto _ : state) {
    agent::DevelopWorkers workers({}, 300.0, 1);
    benchmark::DoNotOptimize(workers.develop(dir / "T.jpg", dir / "out" / "T.jpg", opts));
  }
}

// Each iteration develops every race photo once, with the options of the dry run below.
void BM_RacePhotosOneCore(benchmark::State& state) {
  const std::vector<fs::path> sources = testing::race_fixtures();
  if (sources.empty()) {
    state.SkipWithError("shared fixtures folder absent");
    return;
  }
  develop::set_pixel_threads(1);
  testing::TempDir dir;
  const develop::DevelopOptions opts;
  framing::develop_file(sources.front(), dir / "out.jpg", opts);  // models loaded, buffers warm
  for (auto _ : state)
    for (const auto& s : sources)
      benchmark::DoNotOptimize(framing::develop_file(s, dir / "out.jpg", opts));
  state.counters["photos_per_s"] = benchmark::Counter(
      static_cast<double>(sources.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

// Arg 1: through the workers (runs first, so this process's peak memory is the agent's alone);
// arg 0: in process. About 100 photos: the race fixtures copied under several names.
void BM_DryRunRacePhotos(benchmark::State& state) {
  const std::vector<fs::path> sources = testing::race_fixtures();
  if (sources.empty()) {
    state.SkipWithError("shared fixtures folder absent");
    return;
  }
  const bool in_worker = state.range(0) == 1;
  int photos = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    const fs::path watch = dir / "photos";
    fs::create_directories(watch);
    photos = 0;
    for (int copy = 0; photos < 100; ++copy)
      for (const auto& s : sources) {
        if (photos >= 100) break;
        fs::copy_file(s, watch / ("c" + std::to_string(copy) + "_" + s.filename().string()));
        ++photos;
      }
    shell::RecordingDesktop desktop;
    agent::AgentConfig cfg;
    cfg.watch = watch;
    cfg.db_path = dir / "_trevane.db";
    cfg.once = true;
    cfg.scan_interval = 0;
    cfg.opts.crop_enabled = true;
    cfg.opts.blur_check = true;
    cfg.develop_in_process = !in_worker;
    agent::Agent a(std::move(cfg), desktop);
    state.ResumeTiming();
    a.run();
  }
  state.counters["photos_per_s"] =
      benchmark::Counter(static_cast<double>(photos) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peak_rss_agent_MB"] = max_rss_mb(RUSAGE_SELF);
  state.counters["peak_rss_largest_worker_MB"] = max_rss_mb(RUSAGE_CHILDREN);
  state.SetLabel(in_worker ? "worker" : "in process");
}

// The worker dry run comes first: until the in-process ones load the models here, this process's
// peak memory is the agent's own.
BENCHMARK(BM_DryRunRacePhotos)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RacePhotosOneCore)
    ->Iterations(2)
    ->Repetitions(3)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) {
                          return *std::min_element(v.begin(), v.end());
                        })
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_DevelopSmallPhoto)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerStartAndFirstPhoto)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The agent starts its develop workers by running this program again.
int main(int argc, char** argv) {
  // Measured as the programs run: with the huge pages they start themselves again for.
  trevane::develop::restart_with_huge_pages(argv);
  if (trevane::agent::is_develop_worker(argc, argv)) return trevane::agent::develop_worker_main();
  trevane::scene::use_models_dir(trevane::shell::Config::from_environment().models_dir);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
