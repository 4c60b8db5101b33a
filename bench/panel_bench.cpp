// The status route as the page polls it during a run: a dry run keeps watching an empty folder
// while the log ring holds its full 400 lines; each request is a real round trip on loopback,
// so the figure bounds the server's own time from above.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "agent/store.hpp"
#include "panel/panel.hpp"
#include "shell/recording_desktop.hpp"
#include "support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trevane;

void BM_StatusDuringARunWith400LogLines(benchmark::State& state) {
  testing::TempDir dir;
  fs::create_directories(dir / "photos");
  shell::RecordingDesktop desktop;
  panel::PanelSetup setup;
  setup.locations = shell::Locations::from(dir / "home", (dir / "app").string(), dir / "code", false);
  setup.desktop = &desktop;
  setup.token = "bench";
  setup.page = [] { return std::string("<title>Kovira Trevane</title>"); };
  panel::Panel panel(std::move(setup));
  httplib::Server http;
  panel.install(http);
  const int port = http.bind_to_any_port("127.0.0.1");
  std::thread server([&] { http.listen_after_bind(); });
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  httplib::Client client("127.0.0.1", port);
  const httplib::Headers token{{"x-trevane-token", "bench"}};
  client.Post("/api/start", token,
              R"({"watch": ")" + (dir / "photos").string() +
                  R"(", "event_id": 0, "dry_run": true, "once": false})",
              "application/json");
  for (int i = 0; i < 400; ++i)
    panel.logs().append("12:00:00 · ✦ développée IMG_" + std::to_string(i) + ".jpg (0.41 s, crop 82 %)");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = client.Get("/api/status", token);
    bytes = res ? res->body.size() : 0;
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  panel.stop_run(30);
  http.stop();
  server.join();
}
BENCHMARK(BM_StatusDuringARunWith400LogLines)->Unit(benchmark::kMicrosecond);

// One page of the review of a folder holding 2,000 processed photos (a tenth failed, a tenth
// blurred, most cropped), with a round trip on loopback; the argument is the page size.
void BM_ReviewPageOf2000Photos(benchmark::State& state) {
  testing::TempDir dir;
  fs::create_directories(dir / "photos");
  shell::RecordingDesktop desktop;
  panel::PanelSetup setup;
  setup.locations = shell::Locations::from(dir / "home", (dir / "app").string(), dir / "code", false);
  setup.desktop = &desktop;
  setup.token = "bench";
  setup.page = [] { return std::string("<title>Kovira Trevane</title>"); };
  {
    agent::Store store(setup.locations.session_db(dir / "photos", true));
    store.run("BEGIN");
    for (int i = 0; i < 2000; ++i) {
      const char* status = i % 10 == 0 ? "error_upload" : i % 10 == 1 ? "flagged_blurry" : "processed";
      store.run(
          "INSERT INTO photos (src, status, out, error, crop_rect, sharpness, horizon, updated) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {(dir / "photos" / ("IMG_" + std::to_string(i) + ".CR3")).string(), status,
           (dir / "photos" / "_developed" / ("IMG_" + std::to_string(i) + ".jpg")).string(),
           i % 10 == 0 ? agent::SqlValue("HTTP 413 : fichier trop gros") : agent::SqlValue(nullptr),
           i % 3 ? agent::SqlValue("[0.1, 0.12, 0.8, 0.8]") : agent::SqlValue(nullptr), 3.2,
           i % 7 == 0 ? agent::SqlValue(1.3) : agent::SqlValue(nullptr), 1.7e9 + i});
    }
    store.run("COMMIT");
  }
  panel::Panel panel(std::move(setup));
  httplib::Server http;
  panel.install(http);
  const int port = http.bind_to_any_port("127.0.0.1");
  std::thread server([&] { http.listen_after_bind(); });
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client client("127.0.0.1", port);
  const std::string path = "/api/review?path=" + (dir / "photos").string() +
                           "&offset=600&limit=" + std::to_string(state.range(0));
  for (auto _ : state) {
    auto res = client.Get(path, {{"x-trevane-token", "bench"}});
    if (!res || res->status != 200) state.SkipWithError("review failed");
  }
  http.stop();
  server.join();
}
BENCHMARK(BM_ReviewPageOf2000Photos)->Arg(120)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
