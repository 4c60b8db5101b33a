// The loop scans every 2 s and claims at every wake-up (a photo finished, a task ended): one
// folder scan and one claim must stay far below a photo's develop time on a busy folder (20,000
// files) and a long-lived session (100,000 rows).
#include <benchmark/benchmark.h>

#include <fstream>

#include "agent/agent.hpp"
#include "develop/huge_pages.hpp"
#include "shell/recording_desktop.hpp"
#include "support/fixtures.hpp"
#include "support/session_sql.hpp"
#include "scene/detectors.hpp"
#include "shell/environment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trevane;

void BM_ScanOnce20000Files(benchmark::State& state) {
  testing::TempDir dir;
  const fs::path watch = dir / "photos";
  fs::create_directories(watch);
  for (int i = 0; i < 20000; ++i)
    std::ofstream(watch / ("IMG_" + std::to_string(100000 + i) + ".jpg")) << 'x';
  shell::RecordingDesktop desktop;
  agent::AgentConfig cfg;
  cfg.watch = watch;
  cfg.db_path = dir / "_trevane.db";
  agent::Agent a(std::move(cfg), desktop);
  a.scan_once();
  a.scan_once();  // inserts the 20,000 rows in one transaction
  for (auto _ : state) benchmark::DoNotOptimize(a.scan_once());
}
BENCHMARK(BM_ScanOnce20000Files)->Unit(benchmark::kMillisecond);

void BM_Claim100000Rows(benchmark::State& state) {
  testing::TempDir dir;
  shell::RecordingDesktop desktop;
  agent::AgentConfig cfg;
  cfg.watch = dir / "photos";
  cfg.db_path = dir / "_trevane.db";
  agent::Agent a(std::move(cfg), desktop);
  {
    testing::SessionSql sql(a.store().path());
    sql.run("BEGIN");
    for (int i = 0; i < 100000; ++i)
      sql.run("INSERT INTO photos (src, size, status, updated) VALUES (?, 1, ?, 0)",
              {"/p/IMG_" + std::to_string(1000000 + i) + ".jpg",
               std::string(i % 10 == 0  ? "pending"
                           : i % 10 < 5 ? "developed"
                                        : "processed")});
    sql.run("COMMIT");
  }
  for (auto _ : state) {
    auto got = a.claim(state.range(0) ? agent::PhotoStatus::developed : agent::PhotoStatus::pending,
                       4, state.range(0) != 0);
    for (const auto& s : got) a.release(s);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Claim100000Rows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
