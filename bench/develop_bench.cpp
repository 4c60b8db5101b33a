// Develop time per photo against its floor (decoding the source and encoding the output, which no
// pipeline can avoid), measured in the same run: a 6000 x 4000 JPEG, a camera-size 24-megapixel
// JPEG made from a race photo, a camera's 4608 x 3072 JPEG of the shared fixtures, a synthetic
// 24-megapixel DNG and every real RAW of the fixtures; the camera-size JPEG also through the
// one-shot `trevane-develop` program, for its own peak memory. Also the sigmoid tone step alone at
// output size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "develop/huge_pages.hpp"
#include "develop/image_io.hpp"
#include "develop/parallel.hpp"
#include "develop/pipeline.hpp"
#include "develop/resample.hpp"
#include "develop/sigmoid.hpp"
#include "framing/develop_file.hpp"
#include "support/dng_writer.hpp"
#include "support/fixtures.hpp"
#include "scene/detectors.hpp"
#include "shell/environment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trevane;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "trevane-develop-bench";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const fs::path& big_jpeg() {
  static const fs::path p = [] {
    fs::path f = work_dir() / "big_6000x4000.jpg";
    if (!fs::exists(f))
      develop::write_file_atomic(
          f, develop::encode_jpeg(develop::quantise(testing::synthetic_photo(6000, 4000, 7)), 92,
                                  std::nullopt));
    return f;
  }();
  return p;
}

const fs::path& big_dng() {
  static const fs::path p = [] {
    fs::path f = work_dir() / "sensor_6000x4000.dng";
    if (!fs::exists(f)) {
      develop::Image lin = testing::synthetic_photo(6000, 4000, 8);
      for (std::size_t i = 0; i < lin.size(); ++i)
        lin.data()[i] *= 0.6f;  // below LibRaw's auto-max threshold
      testing::write_dng(f, lin);
    }
    return f;
  }();
  return p;
}

// A race photo brought to a camera's 24 megapixels (6000 x 4000, Lanczos) and stored at quality
// 92, as cameras at events store theirs: real picture content at the size the fixtures lack.
// Absent without the shared fixtures.
const std::optional<fs::path>& camera_24mp_jpeg() {
  static const std::optional<fs::path> p = []() -> std::optional<fs::path> {
    const auto fixtures = testing::fixtures_dir();
    if (!fixtures) return std::nullopt;
    const fs::path src = *fixtures / "race" / "gravel_path_single_runner.jpg";
    if (!fs::exists(src)) return std::nullopt;
    fs::path f = work_dir() / "camera_6000x4000_q92.jpg";
    if (!fs::exists(f)) {
      const develop::Image8 small = develop::decode_flat(develop::read_file(src)).image;
      const develop::Image8 big = develop::resize(small, 6000, 4000, develop::Filter::lanczos);
      develop::write_file_atomic(f, develop::encode_jpeg(big, 92, std::nullopt));
    }
    return f;
  }();
  return p;
}

// What a photographer who turned the scene analysis off gets: no crop, no levelling, no blur check.
develop::DevelopOptions scene_off() {
  develop::DevelopOptions o;
  o.crop_enabled = false;
  o.straighten_enabled = false;
  o.blur_check = false;
  o.subject_exposure = false;
  return o;
}

void develop_once(benchmark::State& state, const fs::path& src,
                  const develop::DevelopOptions& options = {}) {
  const fs::path dest = work_dir() / "out.jpg";
  for (auto _ : state) benchmark::DoNotOptimize(framing::develop_file(src, dest, options));
}

// Decode of the source plus encode of an output-sized piece of its own pixels: the part of
// develop_file that is not ours to make faster. (A flat grey output would encode faster than any
// photo does.) A RAW's decode comes as floats, quantised here as the export does.
void floor_once(benchmark::State& state, const fs::path& src) {
  const develop::DevelopOptions o;
  for (auto _ : state) {
    const develop::Image8 px = develop::is_raw(src)
                                   ? develop::quantise(develop::load_image(src, o).image)
                                   : develop::decode_flat(develop::read_file(src)).image;
    const auto [w, h] = develop::fit_within_size(px.width(), px.height(), o.max_side);
    develop::Image8 out(w, h, develop::uninitialised);
    for (int y = 0; y < h; ++y) std::memcpy(out.row(y), px.row(y), std::size_t(w) * 3);
    benchmark::DoNotOptimize(develop::encode_jpeg(out, o.jpeg_quality, std::nullopt));
  }
}

// The arguments are the number of pixel threads (one as the agent's workers develop, two as
// trevane-develop does: wall time, which the second thread shortens) and the scene analysis, off
// or on.
void BM_DevelopJpeg6000x4000(benchmark::State& s) {
  develop::set_pixel_threads(static_cast<int>(s.range(0)));
  develop_once(s, big_jpeg(), s.range(1) ? develop::DevelopOptions{} : scene_off());
  develop::set_pixel_threads(1);
}
void BM_FloorJpeg6000x4000(benchmark::State& s) {
  floor_once(s, big_jpeg());
}
void BM_DevelopDng24MP(benchmark::State& s) {
  develop_once(s, big_dng());
}
void BM_FloorDng24MP(benchmark::State& s) {
  floor_once(s, big_dng());
}
BENCHMARK(BM_DevelopJpeg6000x4000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->ArgNames({"threads", "scene"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->UseRealTime();
BENCHMARK(BM_FloorJpeg6000x4000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The camera-size JPEG to 3000 px on one pixel thread, scene analysis off or on; the peak memory
// is this process's, so it means most when the benchmark runs alone (--benchmark_filter).
void BM_DevelopCamera24MP(benchmark::State& s) {
  const auto& src = camera_24mp_jpeg();
  if (!src) {
    s.SkipWithError("shared fixtures folder absent");
    return;
  }
  develop::set_pixel_threads(1);
  develop_once(s, *src, s.range(0) ? develop::DevelopOptions{} : scene_off());
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  s.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}
// Its floor as libjpeg's own tools give it, `djpeg -scale 1/2 | cjpeg -quality 90`: the DCT-scaled
// decode and the encode of what it gives.
void BM_FloorCamera24MPScaled(benchmark::State& s) {
  const auto& src = camera_24mp_jpeg();
  if (!src) {
    s.SkipWithError("shared fixtures folder absent");
    return;
  }
  for (auto _ : s) {
    const develop::Image8 half = develop::decode_flat(develop::read_file(*src), 3000).image;
    benchmark::DoNotOptimize(develop::encode_jpeg(half, 90, std::nullopt));
  }
}
// `trevane-develop`, the program a photographer runs on one photo, on the camera-size JPEG with
// the scene on: its own CPU seconds and peak memory, from its start to its exit. The case above
// keeps the networks' working memory from photo to photo, as an agent's worker does; this program
// lets it go after each detection. TREVANE_BENCH_DEVELOP measures another build of the program
// (an earlier one, for a before and after on the same machine in the same minutes).
void BM_DevelopProgramCamera24MP(benchmark::State& s) {
  const auto& src = camera_24mp_jpeg();
  if (!src) {
    s.SkipWithError("shared fixtures folder absent");
    return;
  }
  // The kernel carries a process's peak memory across exec, and a child spawned from here starts
  // as this process (posix_spawn shares its memory until the exec): its own peak would read as
  // this benchmark's, several hundred MiB of earlier cases. GNU time, small itself, forks the
  // program afresh and reports its peak alone.
  const std::string timer = "/usr/bin/time";
  if (::access(timer.c_str(), X_OK) != 0) {
    s.SkipWithError("/usr/bin/time absent (Debian package time, installed by scripts/setup)");
    return;
  }
  const char* env = std::getenv("TREVANE_BENCH_DEVELOP");
  std::string program = env ? env : TREVANE_DEVELOP_PROGRAM;
  std::string source = src->string(), dest = (work_dir() / "out_program.jpg").string();
  std::string report = (work_dir() / "program_usage.txt").string();
  std::string format = "%M %U %S", f_flag = "-f", o_flag = "-o", quiet_flag = "-q";
  std::string time_bin = timer;
  char* argv[] = {time_bin.data(), quiet_flag.data(), f_flag.data(), format.data(), o_flag.data(),
                  report.data(),   program.data(),    source.data(), dest.data(),   nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  double cpu = 0, peak_kb = 0;
  for (auto _ : s) {
    pid_t pid = 0;
    int status = 0;
    double kb = 0, user = 0, sys = 0;
    if (posix_spawn(&pid, timer.c_str(), &quiet, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !(std::ifstream(report) >> kb >> user >> sys)) {
      s.SkipWithError(("trevane-develop failed: " + program).c_str());
      break;
    }
    cpu += user + sys;
    peak_kb = std::max(peak_kb, kb);
  }
  posix_spawn_file_actions_destroy(&quiet);
  const auto n = static_cast<double>(std::max<benchmark::IterationCount>(1, s.iterations()));
  s.counters["cpu_s"] = cpu / n;
  s.counters["peak_rss_MiB"] = peak_kb / 1024.0;
}

// CPU seconds this process and its reaped children have used so far.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// libjpeg's own tools on `src`, `djpeg [-scale 1/2] | cjpeg -quality 90`, their output thrown
// away: the CPU seconds the pair took (the small shell that joins them included), or absent when
// the tools (libjpeg-turbo-progs) are missing or fail.
std::optional<double> tools_floor_cpu(const fs::path& src, bool half) {
  const std::string command = std::string("djpeg ") + (half ? "-scale 1/2 " : "") + "'" +
                              src.string() + "' | cjpeg -quality 90 > /dev/null";
  const double before = cpu_seconds(RUSAGE_CHILDREN);
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return cpu_seconds(RUSAGE_CHILDREN) - before;
}

// develop_file on one pixel thread, as an agent's worker runs it, against libjpeg's tools on the
// same file, one after the other in each iteration so both meet the same load: CPU seconds of
// each and their ratio. Arg 0: the camera-size 24-megapixel JPEG to 3000 px against the tools'
// half-scale decode; 1: a 2.8-megapixel race photo against their full decode. Scene analysis off.
void BM_DevelopAgainstTools(benchmark::State& s) {
  const bool camera = s.range(0) == 0;
  std::optional<fs::path> src;
  if (camera) {
    src = camera_24mp_jpeg();
  } else if (const auto race = testing::race_fixtures(); !race.empty()) {
    src = race.front();
  }
  if (!src) {
    s.SkipWithError("shared fixtures folder absent");
    return;
  }
  develop::set_pixel_threads(1);
  const fs::path dest = work_dir() / "out_tools.jpg";
  double ours = 0, tools = 0;
  for (auto _ : s) {
    const double before = cpu_seconds(RUSAGE_SELF);
    benchmark::DoNotOptimize(framing::develop_file(*src, dest, scene_off()));
    ours += cpu_seconds(RUSAGE_SELF) - before;
    const auto floor = tools_floor_cpu(*src, camera);
    if (!floor) {
      s.SkipWithError("djpeg / cjpeg missing (libjpeg-turbo-progs) or failed");
      return;
    }
    tools += *floor;
  }
  const auto n = static_cast<double>(s.iterations());
  s.counters["develop_cpu_s"] = ours / n;
  s.counters["tools_cpu_s"] = tools / n;
  s.counters["ratio"] = ours / tools;
  std::printf("%s, scene off: develop %.3f CPU-s, djpeg%s | cjpeg -quality 90 %.3f CPU-s: %.2fx\n",
              src->filename().c_str(), ours / n, camera ? " -scale 1/2" : "", tools / n,
              ours / tools);
}
BENCHMARK(BM_DevelopAgainstTools)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->ArgName("race_photo")
    ->Arg(0)
    ->Arg(1);

BENCHMARK(BM_DevelopCamera24MP)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->ArgName("scene")
    ->Arg(0)
    ->Arg(1);
BENCHMARK(BM_FloorCamera24MPScaled)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DevelopProgramCamera24MP)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DevelopDng24MP)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FloorDng24MP)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SigmoidTone3000x2000(benchmark::State& state) {
  const develop::Image img = testing::synthetic_photo(3000, 2000, 3);
  develop::Metrics m;
  develop::Image work = img.clone();
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(img.data(), img.data() + img.size(), work.data());
    state.ResumeTiming();
    work = develop::sigmoid_tone(std::move(work), {}, m, std::nullopt);
    benchmark::DoNotOptimize(work.data());
  }
}
BENCHMARK(BM_SigmoidTone3000x2000)->Unit(benchmark::kMillisecond);

// BM_Develop<kind>/<file> and BM_Floor<kind>/<file>, one beside the other.
void register_with_floor(const std::string& kind, const fs::path& p,
                         const develop::DevelopOptions& options, int iterations) {
  const std::string name = kind + "/" + p.filename().string();
  benchmark::RegisterBenchmark(("BM_Develop" + name).c_str(),
                               [p, options](benchmark::State& s) { develop_once(s, p, options); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);
  benchmark::RegisterBenchmark(("BM_Floor" + name).c_str(),
                               [p](benchmark::State& s) { floor_once(s, p); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);
}

void register_fixtures() {
  const auto dir = testing::fixtures_dir();
  if (!dir) return;
  // A camera's own 4608 x 3072 JPEG, stored turned (orientation 8), scene analysis off.
  const fs::path big = *dir / "metadata" / "exif_rich" / "dcc_NikonD3100_orient8_makernote.jpg";
  if (fs::exists(big)) register_with_floor("Jpeg", big, scene_off(), 5);
  for (const auto& e : fs::directory_iterator(*dir / "raw"))
    if (e.is_regular_file() && develop::is_raw(e.path()))
      register_with_floor("Raw", e.path(), {}, 3);
}

}  // namespace

int main(int argc, char** argv) {
  // Measured as the programs run: with the huge pages they start themselves again for, and
  // their photo buffers mapped.
  trevane::develop::restart_with_huge_pages(argv);
  trevane::scene::use_models_dir(trevane::shell::Config::from_environment().models_dir);
  trevane::develop::map_photo_buffers();
  register_fixtures();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
