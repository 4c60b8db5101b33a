// The live preview: a slider moved on a photo whose decode, scene and levelled picture are cached
// (only the corrections and the export run), the first render of a 24-megapixel RAW (decode,
// detection, corrections), and the resident memory of an engine holding 49 photos.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

#include "develop/huge_pages.hpp"
#include "develop/image_io.hpp"
#include "develop/parallel.hpp"
#include "preview/preview.hpp"
#include "support/dng_writer.hpp"
#include "support/fixtures.hpp"
#include "scene/detectors.hpp"
#include "shell/environment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trevane;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "trevane-preview-bench";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

fs::path jpeg_of(int w, int h, const std::string& name) {
  const fs::path f = work_dir() / name;
  if (!fs::exists(f))
    develop::write_file_atomic(
        f, develop::encode_jpeg(develop::quantise(testing::synthetic_photo(w, h, 11)), 92,
                                std::nullopt));
  return f;
}

// A race photo when the fixtures are there (the detectors then find runners to crop around),
// else a synthetic picture of the same size class.
fs::path preview_photo() {
  if (const auto fixtures = testing::fixtures_dir())
    for (const auto& e : fs::directory_iterator(*fixtures / "race"))
      if (develop::is_image(e.path())) return e.path();
  return jpeg_of(2800, 1867, "preview_2800.jpg");
}

void BM_PreviewSliderMoved(benchmark::State& state) {
  develop::set_pixel_threads(static_cast<int>(state.range(0)));
  preview::PreviewEngine engine;
  const fs::path photo = preview_photo();
  develop::DevelopOptions warm;
  engine.render(photo, warm);
  int i = 0;
  for (auto _ : state) {
    develop::DevelopOptions o;
    o.saturation = 1.0 + 0.01 * (i++ % 20);
    benchmark::DoNotOptimize(engine.render(photo, o));
  }
  state.counters["decodes"] = engine.counters().decodes;
  develop::set_pixel_threads(1);
}
// One pixel thread, as the CPU-time target counts, then two as the application renders (wall
// time: the second thread's work is not in this thread's CPU time).
BENCHMARK(BM_PreviewSliderMoved)
    ->Unit(benchmark::kMillisecond)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime();

void BM_PreviewFirstRenderRaw24MP(benchmark::State& state) {
  const fs::path dng = work_dir() / "sensor_6000x4000.dng";
  if (!fs::exists(dng)) {
    develop::Image lin = testing::synthetic_photo(6000, 4000, 8);
    for (std::size_t i = 0; i < lin.size(); ++i) lin.data()[i] *= 0.6f;
    testing::write_dng(dng, lin);
  }
  develop::set_pixel_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    preview::PreviewEngine engine;
    develop::DevelopOptions o;
    benchmark::DoNotOptimize(engine.render(dng, o));
  }
  develop::set_pixel_threads(1);
}
BENCHMARK(BM_PreviewFirstRenderRaw24MP)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime();

// 49 distinct photos (links to one 3000 x 2000 JPEG under 49 names, so 49 cache entries):
// the peak resident size of the process afterwards, in MiB.
void BM_PreviewEngineHolding49Photos(benchmark::State& state) {
  const fs::path src = jpeg_of(3000, 2000, "memory_3000.jpg");
  std::vector<fs::path> names;
  for (int i = 0; i < 49; ++i) {
    const fs::path link = work_dir() / ("m" + std::to_string(i) + ".jpg");
    if (!fs::exists(link)) fs::create_symlink(src, link);
    names.push_back(link);
  }
  for (auto _ : state) {
    preview::PreviewEngine engine;
    for (const auto& p : names) {
      develop::DevelopOptions o;
      benchmark::DoNotOptimize(engine.render(p, o));
      benchmark::DoNotOptimize(engine.camera_jpeg(p));
    }
    state.counters["cached"] = static_cast<double>(engine.cached_photos());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_PreviewEngineHolding49Photos)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Measured as the application runs: with the huge pages it starts itself again for, and its
  // photo buffers mapped.
  trevane::develop::restart_with_huge_pages(argv);
  trevane::scene::use_models_dir(trevane::shell::Config::from_environment().models_dir);
  trevane::develop::map_photo_buffers();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
