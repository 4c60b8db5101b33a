// The panel's routes as the page calls them: the status polled during a run, a page of the
// review, and the review's pictures. Each request is a real round trip on loopback, so the
// figures bound the server's own time from above.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "agent/run_events.hpp"
#include "agent/store.hpp"
#include "panel/page_decoding.hpp"
#include "panel/panel.hpp"
#include "shell/recording_desktop.hpp"
#include "support/dng_writer.hpp"
#include "support/fixtures.hpp"
#include "support/image_files.hpp"
#include "support/session_sql.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trevane;

shell::Locations bench_locations(const fs::path& dir) {
  return shell::Locations::from(dir / "home", (dir / "app").string(), dir / "code", false);
}

// The application's routes on a free loopback port, with a client that carries the token.
class ServedPanel {
 public:
  explicit ServedPanel(const fs::path& dir) {
    panel::PanelSetup setup;
    setup.locations = bench_locations(dir);
    setup.desktop = &desktop_;
    setup.token = "bench";
    setup.page = [] { return std::string("<title>Kovira Trevane</title>"); };
    panel_ = std::make_unique<panel::Panel>(std::move(setup));
    panel_->install(http_);
    const int port = http_.bind_to_any_port("127.0.0.1");
    server_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  }
  ~ServedPanel() {
    panel_->stop_run(30);
    http_.stop();
    server_.join();
  }
  ServedPanel(const ServedPanel&) = delete;
  ServedPanel& operator=(const ServedPanel&) = delete;

  panel::Panel& panel() { return *panel_; }
  httplib::Result get(const std::string& path) { return client_->Get(path, token_); }
  httplib::Result post(const std::string& path, const std::string& body) {
    return client_->Post(path, token_, body, "application/json");
  }

 private:
  shell::RecordingDesktop desktop_;
  std::unique_ptr<panel::Panel> panel_;
  httplib::Server http_;
  std::thread server_;
  std::unique_ptr<httplib::Client> client_;
  const httplib::Headers token_{{"x-trevane-token", "bench"}};
};

void BM_StatusDuringARunWith400LogLines(benchmark::State& state) {
  testing::TempDir dir;
  fs::create_directories(dir / "photos");
  ServedPanel served(dir.path());
  served.post("/api/start", R"({"watch": ")" + (dir / "photos").string() +
                                R"(", "event_id": 0, "dry_run": true, "once": false})");
  for (int i = 0; i < 400; ++i)
    served.panel().logs().append("12:00:00 · ✦ développée IMG_" + std::to_string(i) +
                                 ".jpg (0.41 s, crop 82 %)");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = served.get("/api/status");
    bytes = res ? res->body.size() : 0;
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusDuringARunWith400LogLines)->Unit(benchmark::kMicrosecond);

// The same poll with the event ring full too: what the page reads of a long run.
void BM_StatusDuringARunWith400LinesAnd400Events(benchmark::State& state) {
  testing::TempDir dir;
  fs::create_directories(dir / "photos");
  ServedPanel served(dir.path());
  served.post("/api/start", R"({"watch": ")" + (dir / "photos").string() +
                                R"(", "event_id": 0, "dry_run": true, "once": false})");
  for (int i = 0; i < 400; ++i) {
    agent::RunEvent e{
        1.7e9 + i, agent::EventKind::developed, "IMG_" + std::to_string(i) + ".jpg", {}};
    e.detail.seconds = 0.41;
    e.detail.crop = 0.82;
    served.panel().events().append(e);
    served.panel().logs().append("12:00:00 · " + agent::event_text(e));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = served.get("/api/status");
    bytes = res ? res->body.size() : 0;
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusDuringARunWith400LinesAnd400Events)->Unit(benchmark::kMicrosecond);

// One page of the review of a folder holding 2,000 processed photos (a tenth failed, a tenth
// blurred, most cropped), with a round trip on loopback; the argument is the page size.
void BM_ReviewPageOf2000Photos(benchmark::State& state) {
  testing::TempDir dir;
  fs::create_directories(dir / "photos");
  {
    const fs::path db = bench_locations(dir.path()).session_db(dir / "photos", true);
    agent::Store{db};
    testing::SessionSql store(db);
    store.run("BEGIN");
    for (int i = 0; i < 2000; ++i) {
      const char* status = i % 10 == 0   ? "error_upload"
                           : i % 10 == 1 ? "flagged_blurry"
                                         : "processed";
      store.run(
          "INSERT INTO photos (src, status, out, error, crop_x, crop_y, crop_w, crop_h, sharpness, "
          "horizon, updated) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {(dir / "photos" / ("IMG_" + std::to_string(i) + ".CR3")).string(), status,
           (dir / "photos" / "_developed" / ("IMG_" + std::to_string(i) + ".jpg")).string(),
           i % 10 == 0 ? agent::SqlValue("HTTP 413 : fichier trop gros") : agent::SqlValue(nullptr),
           i % 3 ? agent::SqlValue(0.1) : agent::SqlValue(nullptr),
           i % 3 ? agent::SqlValue(0.12) : agent::SqlValue(nullptr),
           i % 3 ? agent::SqlValue(0.8) : agent::SqlValue(nullptr),
           i % 3 ? agent::SqlValue(0.8) : agent::SqlValue(nullptr), 3.2,
           i % 7 == 0 ? agent::SqlValue(1.3) : agent::SqlValue(nullptr), 1.7e9 + i});
    }
    store.run("COMMIT");
  }
  ServedPanel served(dir.path());
  const std::string path = "/api/review?path=" + (dir / "photos").string() +
                           "&offset=600&limit=" + std::to_string(state.range(0));
  for (auto _ : state) {
    auto res = served.get(path);
    if (!res || res->status != 200) state.SkipWithError("review failed");
  }
}
BENCHMARK(BM_ReviewPageOf2000Photos)->Arg(120)->Arg(300)->Unit(benchmark::kMillisecond);

// The review's picture of one photo shot at 6000 × 4000 and developed at 3000 × 2000: the
// developed image (first argument 0) or the source with its kept frame (1), made the first time
// the grid asks (second argument 0: decoded, reduced to 900 px, encoded) or served again from
// memory, as every later press asks for it (1).
void BM_ReviewImage(benchmark::State& state) {
  const bool source = state.range(0) != 0, cached = state.range(1) != 0;
  constexpr int NAMES = 64;
  testing::TempDir dir;
  fs::create_directories(dir / "photos");
  fs::create_directories(dir / "out");
  testing::write_photo(dir / "shot.jpg", 6000, 4000, 1);
  testing::write_photo(dir / "out" / "developed.jpg", 3000, 2000, 2);
  {
    const fs::path db = bench_locations(dir.path()).session_db(dir / "photos", true);
    agent::Store{db};
    testing::SessionSql store(db);
    for (int i = 0; i < NAMES; ++i) {
      const std::string name = "IMG_" + std::to_string(i) + ".jpg";
      fs::create_symlink(dir / "shot.jpg", dir / "photos" / name);
      store.run("INSERT INTO photos (src, status, out, crop_x, crop_y, crop_w, crop_h, updated) "
                "VALUES (?, ?, ?, 0.1, 0.12, 0.8, 0.8, ?)",
                {(dir / "photos" / name).string(), std::string("developed"),
                 (dir / "out" / "developed.jpg").string(), 1.7e9 + i});
    }
  }
  ServedPanel served(dir.path());
  const std::string base = std::string(source ? "/api/review-thumb" : "/api/review-after") +
                           "?path=" + (dir / "photos").string() + "&name=IMG_";
  if (cached) served.get(base + "0.jpg");
  int next = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Uncached, every round asks for a photo not asked for yet.
    const int i = cached ? 0 : next++;
    if (i >= NAMES) {
      state.SkipWithError("more rounds than photos");
      break;
    }
    auto res = served.get(base + std::to_string(i) + ".jpg");
    if (!res || res->status != 200) state.SkipWithError("image failed");
    bytes = res ? res->body.size() : 0;
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
// The server does the work, not the timing thread: wall time is the figure. A first ask uses up
// one photo, hence the fixed count of rounds.
BENCHMARK(BM_ReviewImage)
    ->ArgNames({"source", "cached"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReviewImage)
    ->ArgNames({"source", "cached"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The settings screen's hero render of one race photo (a 2800 x 1867 JPEG when the fixtures are
// absent) as the page asks for it at 1400 px: a photo never shown before (first argument 0:
// decoded, analysed, developed) or a slider moved on one already shown (1: only the corrections
// and the export run again).
void BM_PreviewRender(benchmark::State& state) {
  const bool moved = state.range(0) != 0;
  constexpr int NAMES = 24;
  testing::TempDir dir;
  fs::create_directories(dir / "photos");
  fs::path source = dir / "shot.jpg";
  if (const auto race = testing::race_fixtures(); !race.empty())
    source = race.front();
  else
    testing::write_photo(source, 2800, 1867, 3);
  for (int i = 0; i < NAMES; ++i)
    fs::create_symlink(source, dir / "photos" / ("IMG_" + std::to_string(i) + ".jpg"));
  ServedPanel served(dir.path());
  auto ask = [&](int photo, double saturation) {
    const nlohmann::json body = {{"path", (dir / "photos").string()},
                                 {"name", "IMG_" + std::to_string(photo) + ".jpg"},
                                 {"side", 1400},
                                 {"options", {{"saturation", saturation}}}};
    auto res = served.post("/api/preview-render", body.dump());
    if (!res || res->status != 200) state.SkipWithError("render failed");
  };
  if (moved) ask(0, 1.0);
  int next = 0;
  for (auto _ : state) {
    if (!moved && next >= NAMES) {
      state.SkipWithError("more rounds than photos");
      break;
    }
    ask(moved ? 0 : next, 1.0 + 0.01 * (next % 20));
    ++next;
  }
}
BENCHMARK(BM_PreviewRender)
    ->ArgName("moved")
    ->Arg(0)
    ->Iterations(12)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewRender)->ArgName("moved")->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The preview's photo step alone: decoded in this process (first argument 0) or by a page
// worker, its analysis copy coming back over the pipe in floats (1). The photo is the race photo
// of BM_PreviewRender (second argument 0) or a 24-megapixel RAW (1), whose 1400 x 933 copy is
// 16 MB. The difference is what the isolation costs a photo shown for the first time.
void BM_PreviewPhotoStep(benchmark::State& state) {
  testing::TempDir dir;
  fs::path source = dir / "shot.jpg";
  if (state.range(1) != 0) {
    source = dir / "sensor_6000x4000.dng";
    develop::Image lin = testing::synthetic_photo(6000, 4000, 8);
    for (std::size_t i = 0; i < lin.size(); ++i) lin.data()[i] *= 0.6f;
    testing::write_dng(source, lin);
  } else if (const auto race = testing::race_fixtures(); !race.empty()) {
    source = race.front();
  } else {
    testing::write_photo(source, 2800, 1867, 3);
  }
  panel::PageDecoding decoding({}, 60.0);
  const preview::PhotoDecoder decoder =
      state.range(0) != 0 ? decoding.preview_decoder() : preview::PhotoDecoder{};
  benchmark::DoNotOptimize(decoder.photo(source));  // the worker started
  for (auto _ : state) benchmark::DoNotOptimize(decoder.photo(source));
}
BENCHMARK(BM_PreviewPhotoStep)
    ->ArgNames({"worker", "raw"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The panel decodes its pictures in workers that run this program again.
int main(int argc, char** argv) {
  if (agent::is_develop_worker(argc, argv))
    return agent::develop_worker_main({}, panel::page_worker_jobs(),
                                      agent::is_page_worker(argc, argv));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
