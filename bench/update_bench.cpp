// The update package's two costs: hashing a package already on disk (what a restart pays to
// recognise a finished download) and a whole download on loopback, streamed to disk and hashed
// as it arrives, from the start to "done". Packages weigh some tens of megabytes; 64 MiB here.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/update.hpp"
#include "support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trevane;

constexpr std::size_t kPackageBytes = 64u << 20;

// The fixed seed gives the same bytes on every call, so all runs hash and send identical data. The
// unsigned arithmetic wraps modulo 2^32, and the top byte of each state becomes one character.
std::string package_bytes() {
  std::string bytes(kPackageBytes, '\0');
  std::uint32_t x = 12345;
  for (auto& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

void BM_HashPackageOnDisk(benchmark::State& state) {
  testing::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first hash reads it.
  std::ofstream(dir / "p.deb", std::ios::binary) << package_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(shell::file_sha256(dir / "p.deb"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_HashPackageOnDisk)->Unit(benchmark::kMillisecond);

void BM_DownloadAndVerifyOnLoopback(benchmark::State& state) {
  testing::TempDir dir;
  const std::string package = package_bytes();
  std::ofstream(dir / "reference", std::ios::binary) << package;
  const std::string digest = shell::file_sha256(dir / "reference");
  httplib::Server http;
  http.Get("/pkg/k.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/vnd.debian.binary-package");
  });
  // The manifest has to name the package's URL, port included, so binding comes before the second
  // route is written; listening starts once both routes exist.
  const int port = http.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  http.Get("/version.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"version": "99.0", "deb": ")" + base + R"(/pkg/k.deb", "sha256": ")" + digest + "\"}",
        "application/json");
  });
  std::thread server([&] { http.listen_after_bind(); });
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  shell::UpdateSettings settings;
  settings.check_url = base + "/version.json";
  settings.web_domain = "127.0.0.1";
  settings.allow_loopback_http = true;
  for (auto _ : state) {
    // Clearing the folder, building the updater and checking the version stay off the clock.
    // Without the removal, a later iteration could meet the package left by the one before.
    state.PauseTiming();
    fs::remove_all(dir / "updates");
    shell::Updater updater(settings, dir / "updates", "1.0.68");
    updater.check();
    state.ResumeTiming();
    updater.start_download();
    while (updater.progress().state == "downloading" || updater.progress().state == "verifying")
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (updater.progress().state != "done") state.SkipWithError(updater.progress().msg.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
  // The listening thread returns only after the stop, so joining first would hang. The handlers
  // borrow package, base and digest, which must outlive that thread.
  http.stop();
  server.join();
}
// Wall time, because this thread mostly sleeps while the transfer runs.
BENCHMARK(BM_DownloadAndVerifyOnLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
