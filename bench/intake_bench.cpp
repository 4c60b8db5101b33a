// What the photographer waits for at a finish line: from a photo landing in the hot folder (its
// writer closing it) to the upload arriving at the service, with the agent in watch mode against
// the fake Kovira service and race photos written into the folder at the camera's rate; and how
// many photos a whole dry run of the agent's own program gets through per minute, start and end
// included, with the scene analysis on and off. Run pinned to two cores:
//   taskset -c 0,1 build/bench/intake_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "agent/agent.hpp"
#include "agent/log.hpp"
#include "develop/huge_pages.hpp"
#include "develop/image_io.hpp"
#include "service/kovira_api.hpp"
#include "shell/process.hpp"
#include "shell/recording_desktop.hpp"
#include "support/fixtures.hpp"
#include "support/kovira/fake_kovira.hpp"
#include "support/session_sql.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trevane;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t EVENT = 42;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The JPEG with a comment naming copy `n` after its start marker: the agent develops a copy of
// a photo it already has once (same content, one photo), so a batch made of copies would measure
// the skipping of duplicates instead of their development.
std::string distinct_copy(const std::string& jpeg, int n) {
  const std::string text = "copy " + std::to_string(n);
  const std::size_t length = text.size() + 2;
  std::string marker = {'\xFF', '\xFE', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
  return jpeg.substr(0, 2) + marker + text + jpeg.substr(2);
}

double percentile(std::vector<double> v, double pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = pct / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The agent's log lines go to standard output; during a measured run they would bury the
// figures, so they go to /dev/null until the run is over.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

// When each photo was closed by its writer, taken by the agent and received by the service.
struct Timeline {
  std::mutex m;
  std::map<std::string, Clock::time_point> closed;  // by source name
  std::map<std::string, Clock::time_point> taken;   // by source name
  std::map<std::string, std::vector<Clock::time_point>> uploaded;  // by stem
};

// Writes `count` photos into `watch`, `rate` per second, each in a few bursts as a card reader
// or an FTP transfer does, so an agent that took a file before its close would catch it short.
void write_photos(const fs::path& watch, const std::vector<fs::path>& sources, int count,
                  double rate, Timeline& timeline) {
  std::vector<std::string> bytes;
  for (const auto& s : sources) bytes.push_back(read_bytes(s));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(i / rate)));
    const std::size_t k = static_cast<std::size_t>(i) % sources.size();
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "L%03d_", i);
    const std::string name = prefix + sources[k].filename().string();
    const std::string data = distinct_copy(bytes[k], i);
    {
      std::ofstream out(watch / name, std::ios::binary);
      const std::size_t chunk = data.size() / 4 + 1;
      for (std::size_t at = 0; at < data.size(); at += chunk) {
        out.write(data.data() + at, static_cast<std::streamsize>(std::min(chunk, data.size() - at)));
        out.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
    }
    std::lock_guard g(timeline.m);
    timeline.closed[name] = Clock::now();
  }
}

// Args: photos per second (tenths), photos. Detection on: crop, blur check, straightening.
void BM_LandingToUpload(benchmark::State& state) {
  const std::vector<fs::path> sources = testing::race_fixtures();
  if (sources.empty()) {
    state.SkipWithError("shared fixtures folder absent");
    return;
  }
  const double rate = static_cast<double>(state.range(0)) / 10.0;
  const int count = static_cast<int>(state.range(1));
  std::vector<double> waits;
  int early = 0, incomplete = 0, twice = 0, missing = 0;
  for (auto _ : state) {
    testing::FakeKovira fake;
    testing::TempDir dir;
    const fs::path watch = dir / "photos";
    fs::create_directories(watch);
    Timeline timeline;
    fake.on_request([&](const testing::FakeRequest& r) {
      if (r.route != testing::FakeRoute::upload || r.status != 200) return;
      const auto* file = r.part("file");
      if (!file) return;
      std::lock_guard g(timeline.m);
      timeline.uploaded[fs::path(file->filename).stem().string()].push_back(Clock::now());
    });
    agent::set_log_sink([&](const std::string& line) {
      static const std::string mark = "＋ détectée ";
      const auto at = line.find(mark);
      if (at == std::string::npos) return;
      std::lock_guard g(timeline.m);
      timeline.taken.emplace(line.substr(at + mark.size()), Clock::now());
    });
    shell::RecordingDesktop desktop;
    agent::AgentConfig cfg;
    cfg.watch = watch;
    cfg.event_id = EVENT;
    cfg.db_path = dir / "_trevane.db";
    cfg.client = std::make_shared<service::KoviraClient>(
        fake.options().email, fake.options().password, fake.url(), fake.url(),
        fake.options().anon_key);
    cfg.opts.crop_enabled = true;
    cfg.opts.blur_check = true;
    cfg.opts.straighten_enabled = true;
    {
      QuietStdout quiet;
      agent::Agent a(std::move(cfg), desktop);
      std::thread run([&] { a.run(); });
      // Once the agent is watching: the run's start (sign-in, start-up scans) is not landing.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      write_photos(watch, sources, count, rate, timeline);
      const auto give_up = Clock::now() + std::chrono::seconds(120);
      for (;;) {
        {
          std::lock_guard g(timeline.m);
          if (static_cast<int>(timeline.uploaded.size()) >= count) break;
        }
        if (Clock::now() > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Late duplicates would show up in this second.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      a.request_stop();
      run.join();
      // The size each photo had when it was taken, against the size its writer left.
      trevane::testing::SessionSql sql(dir / "_trevane.db");
      for (const auto& row : sql.all("SELECT src, size FROM photos")) {
        std::error_code ec;
        const auto size = fs::file_size(agent::text_or(row[0]), ec);
        incomplete += ec || agent::int_or(row[1]) != static_cast<std::int64_t>(size);
      }
    }
    agent::set_log_sink(nullptr);
    std::lock_guard g(timeline.m);
    for (const auto& [name, closed] : timeline.closed) {
      const std::string stem = fs::path(name).stem().string();
      auto up = timeline.uploaded.find(stem);
      if (up == timeline.uploaded.end()) {
        ++missing;
        continue;
      }
      waits.push_back(seconds_between(closed, up->second.front()));
      twice += up->second.size() > 1;
      if (auto t = timeline.taken.find(name); t != timeline.taken.end() && t->second < closed)
        ++early;
    }
  }
  state.counters["p50_s"] = percentile(waits, 50);
  state.counters["p95_s"] = percentile(waits, 95);
  state.counters["max_s"] = percentile(waits, 100);
  state.counters["taken_before_close"] = early;
  state.counters["taken_incomplete"] = incomplete;
  state.counters["sent_twice"] = twice;
  state.counters["never_sent"] = missing;
  std::printf("landing to upload, %d photos at %.1f/s: p50 %.2f s, p95 %.2f s, max %.2f s; "
              "taken before close %d, taken incomplete %d, sent twice %d, never sent %d\n",
              count, rate, percentile(waits, 50), percentile(waits, 95), percentile(waits, 100),
              early, incomplete, twice, missing);
}
BENCHMARK(BM_LandingToUpload)->Args({20, 40})->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

// The agent's own program, `--once --dry-run`, over 100 race photos already in the folder, from
// its start to its exit. Arg 1: scene analysis on (`--crop --blur --straighten`); 0: off.
void BM_AgentDryRunProcess(benchmark::State& state) {
  const std::vector<fs::path> sources = testing::race_fixtures();
  if (sources.empty()) {
    state.SkipWithError("shared fixtures folder absent");
    return;
  }
  const bool detection = state.range(0) == 1;
  constexpr int PHOTOS = 100;
  double wall = 0, cpu = 0;
  // The program and its develop workers, which it reaps: user and system time of both.
  const auto children_cpu = [] {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  for (auto _ : state) {
    testing::TempDir dir;
    const fs::path watch = dir / "photos";
    fs::create_directories(watch);
    for (int i = 0; i < PHOTOS; ++i) {
      const auto& s = sources[static_cast<std::size_t>(i) % sources.size()];
      const fs::path copy = watch / ("c" + std::to_string(i / static_cast<int>(sources.size())) +
                                     "_" + s.filename().string());
      std::ofstream(copy, std::ios::binary) << distinct_copy(read_bytes(s), i);
    }
    const fs::path settings = dir / "settings.json";
    std::ofstream(settings) << (detection ? "{}"
                                          : R"({"crop_enabled": false, "blur_check": false, )"
                                            R"("straighten_enabled": false})");
    ::setenv("TREVANE_HOME", (dir / "home").c_str(), 1);
    // TREVANE_BENCH_AGENT measures another build of the program (an earlier one, for a before
    // and after on the same machine in the same minutes).
    const char* program = std::getenv("TREVANE_BENCH_AGENT");
    shell::Argv argv = {program ? program : TREVANE_AGENT_PROGRAM, "--watch", watch.string(), "--event", "1",
                        "--once", "--dry-run", "--settings", settings.string()};
    if (detection) argv.insert(argv.end(), {"--crop", "--blur", "--straighten"});
    const double cpu0 = children_cpu();
    const auto t0 = Clock::now();
    const auto result = shell::SystemRunner().run(argv, std::chrono::minutes(10), false);
    const double s = seconds_between(t0, Clock::now());
    cpu += children_cpu() - cpu0;
    state.SetIterationTime(s);
    wall += s;
    if (!result.succeeded()) state.SkipWithError("trevane-agent failed");
    std::size_t developed = 0;
    for (const auto& e : fs::directory_iterator(watch / "_developed"))
      developed += e.path().extension() == ".jpg";
    if (developed != PHOTOS) state.SkipWithError("not every photo was developed");
  }
  const double per_min = PHOTOS * static_cast<double>(state.iterations()) / wall * 60.0;
  // How busy the two cores were: below 2, the run waited on something other than the CPU (or,
  // on a shared machine, on other programs).
  const double cores_busy = cpu / wall;
  state.counters["photos_per_min"] = per_min;
  state.counters["cpu_s_per_photo"] = cpu / (PHOTOS * static_cast<double>(state.iterations()));
  state.counters["cores_busy"] = cores_busy;
  state.SetLabel(detection ? "detection on" : "detection off");
  std::printf("agent dry run, %d race photos, detection %s: %.0f photos/min, %.3f CPU-s per "
              "photo, %.2f cores busy\n",
              PHOTOS, detection ? "on" : "off", per_min,
              cpu / (PHOTOS * static_cast<double>(state.iterations())), cores_busy);
}
BENCHMARK(BM_AgentDryRunProcess)->Arg(1)->Arg(0)->Iterations(2)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace

// The agent starts its develop workers by running this program again.
int main(int argc, char** argv) {
  trevane::develop::restart_with_huge_pages(argv);
  if (trevane::agent::is_develop_worker(argc, argv)) return trevane::agent::develop_worker_main();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
