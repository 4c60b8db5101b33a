// Instant intake: a running agent takes a file as soon as its writer closes it or it is moved in
// whole, never while it is still being written, and falls back to the stability rule of the scan
// for whatever the folder watch cannot see.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "agent/agent.hpp"
#include "log_capture.hpp"
#include "shell/recording_desktop.hpp"
#include "support/fixtures.hpp"
#include "support/image_files.hpp"
#include "support/session_sql.hpp"

namespace trevane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An agent running in watch mode on its own thread, stopped when the fixture ends.
struct RunningAgent {
  testing::TempDir dir;
  fs::path watch = dir / "photos";
  shell::RecordingDesktop desktop;
  std::unique_ptr<Agent> agent;
  std::thread run;

  // A scan interval far longer than any test: whatever is taken was taken by the watch.
  static constexpr double NEVER = 1e6;

  explicit RunningAgent(double scan_interval, bool create_folder = true) {
    if (create_folder) fs::create_directories(watch);
    AgentConfig cfg;
    cfg.watch = watch;
    cfg.out_dir = dir / "developed";  // beside the folder, so a missing folder stays missing
    cfg.opts.max_side = 400;
    cfg.scan_interval = scan_interval;
    cfg.db_path = dir / "session" / "_trevane.db";
    fs::create_directories(cfg.db_path.parent_path());
    agent = std::make_unique<Agent>(std::move(cfg), desktop);
  }
  ~RunningAgent() {
    agent->request_stop();
    if (run.joinable()) run.join();
  }

  // Starts the run and waits until it is past its start-up scans.
  void start(LogCapture& log) {
    run = std::thread([this] { agent->run(); });
    wait_until([&] { return log.count_containing("Mode --dry-run") > 0; });
    std::this_thread::sleep_for(300ms);  // the start-up pause of an empty folder, and then some
  }

  std::map<std::string, std::string> statuses() {
    std::map<std::string, std::string> out;
    testing::SessionSql sql(dir / "session" / "_trevane.db");
    for (const auto& r : sql.all("SELECT src, status FROM photos"))
      out[fs::path(text_or(r[0])).filename().string()] = text_or(r[1]);
    return out;
  }

  // Polls until `done` holds or a minute has passed (a failure then shows what the table holds).
  static bool wait_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  bool developed(const std::vector<std::string>& names) {
    return wait_until([&] {
      const auto s = statuses();
      for (const auto& n : names)
        if (auto it = s.find(n); it == s.end() || it->second != "developed") return false;
      return true;
    });
  }
};

std::string photo_bytes(const fs::path& scratch, unsigned seed) {
  testing::write_photo(scratch, 640, 480, seed);
  std::ifstream in(scratch, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every way a finished file lands, taken while the scan would still be waiting for it.
TEST(Intake, FinishedFilesAreTakenWithoutTheStabilityWait) {
  LogCapture log;
  RunningAgent r(RunningAgent::NEVER);
  r.start(log);
  const fs::path outside = r.dir / "staging";
  fs::create_directories(outside);
  const struct {
    const char* how;
    const char* name;
    std::function<void(const fs::path& target)> land;
  } cases[] = {
      {"closed by its writer", "closed.jpg",
       [](const fs::path& target) { testing::write_photo(target, 320, 240, 1); }},
      {"moved in from another folder", "moved.jpg",
       [&](const fs::path& target) {
         testing::write_photo(outside / "moved.jpg", 320, 240, 2);
         fs::rename(outside / "moved.jpg", target);
       }},
      {"renamed from a hidden partial file", "renamed.png",
       [&](const fs::path& target) {
         testing::write_photo(r.watch / ".renamed.png.part", 320, 240, 3);
         fs::rename(r.watch / ".renamed.png.part", target);
       }},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    c.land(r.watch / c.name);
    names.push_back(c.name);
  }
  EXPECT_TRUE(r.developed(names)) << ::testing::PrintToString(r.statuses());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    EXPECT_EQ(log.count_containing(std::string("＋ détectée ") + c.name), 1);
  }
  EXPECT_EQ(r.statuses().size(), std::size(cases));  // the partial file was never taken
}

// A file its writer still holds open is not taken, however long the writer pauses and however
// often the scan finds it unchanged; it is taken whole once closed.
TEST(Intake, FileStillBeingWrittenWaitsForItsClose) {
  LogCapture log;
  RunningAgent r(0.2);
  r.start(log);
  const std::string bytes = photo_bytes(r.dir / "whole.jpg", 4);
  {
    std::ofstream out(r.watch / "IMG_1.jpg", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    out.flush();
    std::this_thread::sleep_for(1500ms);  // several scan intervals without a change
    EXPECT_TRUE(r.statuses().empty()) << "taken half written";
    out.write(bytes.data() + bytes.size() / 2,
              static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
    out.flush();
    std::this_thread::sleep_for(1000ms);  // complete, but still open
    EXPECT_TRUE(r.statuses().empty()) << "taken before its writer closed it";
  }
  EXPECT_TRUE(r.developed({"IMG_1.jpg"})) << ::testing::PrintToString(r.statuses());
  EXPECT_EQ(log.count_containing("✗ ERREUR"), 0);
}

// Where the watch sees no close, the scan's stability rule takes the file: a folder that could
// not be watched at the start (it did not exist yet, and arrived full), and a photo that appears
// through a hard link, which nobody writes or closes.
TEST(Intake, WhatTheWatchCannotSeeIsLeftToTheScan) {
  LogCapture log;
  RunningAgent r(0.3, false);
  r.start(log);
  const fs::path arriving = r.dir / "card";
  fs::create_directories(arriving);
  testing::write_photo(arriving / "A.jpg", 320, 240, 5);
  fs::rename(arriving, r.watch);
  EXPECT_TRUE(r.developed({"A.jpg"})) << ::testing::PrintToString(r.statuses());
  testing::write_photo(r.dir / "elsewhere.jpg", 320, 240, 6);
  fs::create_hard_link(r.dir / "elsewhere.jpg", r.watch / "B.jpg");
  EXPECT_TRUE(r.developed({"A.jpg", "B.jpg"})) << ::testing::PrintToString(r.statuses());
  EXPECT_EQ(log.count_containing("＋ détectée B.jpg"), 1);
}

}  // namespace
}  // namespace trevane::agent
