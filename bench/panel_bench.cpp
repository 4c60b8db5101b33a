// The status route as the page polls it during a run: a dry run keeps watching an empty folder
// while the log ring holds its full 400 lines; each request is a real round trip on loopback,
// so the figure bounds the server's own time from above.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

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

}  // namespace

BENCHMARK_MAIN();
