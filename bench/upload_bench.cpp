// Upload throughput against the fake service on loopback with the agent's three upload workers,
// and the work each photo costs outside the network (thumbnail; the multipart body is built by
// libcurl while sending).
#include <benchmark/benchmark.h>

#include <thread>

#include "agent/agent.hpp"
#include "develop/image_io.hpp"
#include "service/kovira_api.hpp"
#include "support/fixtures.hpp"
#include "support/kovira/fake_kovira.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trevane;

const fs::path& export_jpeg() {
  static const fs::path p = [] {
    fs::path f = fs::temp_directory_path() / "trevane-upload-bench-3000.jpg";
    if (!fs::exists(f))
      develop::write_file_atomic(
          f, develop::encode_jpeg(develop::quantise(testing::synthetic_photo(3000, 2000, 5)), 90,
                                  std::nullopt));
    return f;
  }();
  return p;
}

void BM_Thumbnail3000px(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent::make_thumbnail(export_jpeg()));
}
BENCHMARK(BM_Thumbnail3000px)->Unit(benchmark::kMillisecond);

// One iteration = 30 photos uploaded by 3 threads sharing one client.
void BM_UploadThreeWorkers(benchmark::State& state) {
  testing::FakeKovira fake;
  service::KoviraClient client(fake.options().email, fake.options().password, fake.url(),
                               fake.url(), fake.options().anon_key);
  const auto thumb = agent::make_thumbnail(export_jpeg());
  client.login();
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
      workers.emplace_back([&, w] {
        for (int i = 0; i < 10; ++i)
          client.upload_photo(42, export_jpeg(), thumb, "P" + std::to_string(w * 10 + i) + ".jpg");
      });
    for (auto& t : workers) t.join();
  }
  state.counters["photos_per_s"] =
      benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UploadThreeWorkers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
