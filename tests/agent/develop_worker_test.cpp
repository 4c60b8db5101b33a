// Develop workers with real processes: a decoder that crashes or hangs costs its photo, never the
// run nor the next run, leaves no temporary file and no process behind; a stop kills the worker
// that hangs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/agent.hpp"
#include "agent/worker_memory.hpp"
#include "develop/image_io.hpp"
#include "log_capture.hpp"
#include "shell/recording_desktop.hpp"
#include "support/fixtures.hpp"
#include "support/image_files.hpp"
#include "support/session_sql.hpp"

namespace trevane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes whose parent is this one, zombies included.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

struct WorkerFixture {
  testing::TempDir dir;
  fs::path watch = dir / "photos";
  shell::RecordingDesktop desktop;
  WorkerFixture() { fs::create_directories(watch); }

  std::unique_ptr<Agent> agent(double time_limit, bool once = true) {
    AgentConfig cfg;
    cfg.watch = watch;
    cfg.event_id = 7;
    cfg.opts.max_side = 400;
    cfg.once = once;
    cfg.scan_interval = 0.2;
    cfg.db_path = dir / "session" / "_trevane.db";
    cfg.develop_worker = {TREVANE_FAULTY_WORKER_BIN, DEVELOP_WORKER_ARG};
    cfg.develop_time_limit = time_limit;
    fs::create_directories(cfg.db_path.parent_path());
    return std::make_unique<Agent>(std::move(cfg), desktop);
  }

  // name -> {status, error}
  std::map<std::string, std::pair<std::string, std::string>> rows(Agent& a) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& r : testing::SessionSql(a.store().path()).all("SELECT src, status, error FROM photos"))
      out[fs::path(text_or(r[0])).filename().string()] = {text_or(r[1]), text_or(r[2])};
    return out;
  }

  std::vector<std::string> hidden_files_in_export() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(watch / "_developed", ec))
      if (e.path().filename().string()[0] == '.') out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(DevelopWorker, CrashOrHangCostsThePhotoOnlyAndIsNotRetried) {
  WorkerFixture f;
  unsigned seed = 0;  // six different photos: identical files would be one photo
  for (const char* name : {"A.jpg", "B.png", "C.jpg", "crash.jpg", "abort.jpg", "hang.jpg"})
    testing::write_photo(f.watch / name, 300, 200, ++seed);
  const std::map<std::string, std::pair<std::string, std::string>> expected{
      {"A.jpg", {"developed", ""}},
      {"B.png", {"developed", ""}},
      {"C.jpg", {"developed", ""}},
      {"crash.jpg", {"error_dev", "Photo illisible : le décodeur s'est arrêté (signal 11)"}},
      {"abort.jpg", {"error_dev", "Photo illisible : le décodeur s'est arrêté (signal 6)"}},
      {"hang.jpg", {"error_dev", "Photo illisible : développement interrompu après 3 s"}},
  };
  {
    LogCapture logs;
    auto a = f.agent(3.0);
    EXPECT_EQ(a->run(), 1);  // ends although one worker never answered
    EXPECT_EQ(f.rows(*a), expected);
    EXPECT_EQ(logs.count_containing("✗ ERREUR développement hang.jpg : Photo illisible"), 1);
    EXPECT_EQ(logs.count_containing("✦ développée"), 3);
    EXPECT_EQ(f.desktop.notifications().front().title, "⚠ Première erreur");
  }
  EXPECT_EQ(f.hidden_files_in_export(), std::vector<std::string>{});
  for (const char* name : {"A.jpg", "B.png", "C.jpg"})
    EXPECT_TRUE(fs::exists(f.watch / "_developed" / (fs::path(name).stem().string() + ".jpg")));
  EXPECT_FALSE(fs::exists(f.watch / "_developed" / "crash.jpg"));
  EXPECT_EQ(children(), std::vector<pid_t>{});

  // The next run on the folder leaves the failed photos alone instead of crashing on them again.
  LogCapture logs;
  auto again = f.agent(3.0);
  EXPECT_EQ(again->run(), 1);
  EXPECT_EQ(f.rows(*again), expected);
  EXPECT_EQ(logs.count_containing("ERREUR développement"), 0);
  EXPECT_EQ(children(), std::vector<pid_t>{});
}

// A stop (Ctrl-C, SIGTERM, the stop button) while a worker hangs: the run ends after the short
// wait for running work, the worker is killed and reaped, the photo stays "pending".
TEST(DevelopWorker, StopEndsTheRunWhileAWorkerHangs) {
  WorkerFixture f;
  testing::write_photo(f.watch / "hang.jpg", 300, 200);
  auto a = f.agent(120.0, false);
  auto run = std::async(std::launch::async, [&] { return a->run(); });
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (a->develop_workers().pids().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(a->develop_workers().pids().size(), 1u);
  std::this_thread::sleep_for(300ms);  // the worker has the request and sleeps
  a->request_stop();
  // The bound only tells a run that ended from one waiting out the 120 s limit.
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(
      f.rows(*a),
      (std::map<std::string, std::pair<std::string, std::string>>{{"hang.jpg", {"pending", ""}}}));
  EXPECT_EQ(children(), std::vector<pid_t>{});
  EXPECT_EQ(f.hidden_files_in_export(), std::vector<std::string>{});
}

// A job of a kind the worker does not serve is refused by the worker, which stays to develop the
// next photo.
TEST(DevelopWorker, AJobOfAnUnknownKindIsRefusedAndTheWorkerStays) {
  testing::TempDir dir;
  testing::write_photo(dir / "A.jpg", 300, 200);
  DevelopWorkers workers({TREVANE_FAULTY_WORKER_BIN, DEVELOP_WORKER_ARG}, 30.0, 1);
  try {
    workers.run_job("photo", {{"src", (dir / "A.jpg").string()}});
    FAIL() << "an unknown job was run";
  } catch (const WorkerFailure& e) {
    FAIL() << "the worker was lost: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("travail inconnu"), std::string::npos) << e.what();
  }
  const auto pids = workers.pids();
  develop::DevelopOptions opts;
  opts.max_side = 300;
  EXPECT_NO_THROW(workers.develop(dir / "A.jpg", dir / "out" / "A.jpg", opts));
  EXPECT_EQ(workers.pids(), pids);
}

// A worker that died between two photos (killed from outside) never saw the next one: a fresh
// worker develops it.
TEST(DevelopWorker, AWorkerKilledBetweenPhotosIsReplaced) {
  testing::TempDir dir;
  for (const char* name : {"A.jpg", "B.jpg"}) testing::write_photo(dir / name, 300, 200);
  DevelopWorkers workers({TREVANE_FAULTY_WORKER_BIN, DEVELOP_WORKER_ARG}, 30.0, 1);
  develop::DevelopOptions opts;
  opts.max_side = 300;
  const auto first = workers.develop(dir / "A.jpg", dir / "out" / "A.jpg", opts);
  EXPECT_EQ(first.dest, (dir / "out" / "A.jpg").string());
  // Times are reported to the hundredth of a second, which this small photo may take less than.
  EXPECT_GE(first.total_s, 0);
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "A.jpg"));
  const auto pids = workers.pids();
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  std::this_thread::sleep_for(100ms);
  EXPECT_NO_THROW(workers.develop(dir / "B.jpg", dir / "out" / "B.jpg", opts));
  EXPECT_NE(workers.pids(), pids);
  // An unreadable file is the decoder's ordinary refusal, with develop_file's own message.
  std::ofstream(dir / "bad.jpg") << "not a jpeg";
  try {
    workers.develop(dir / "bad.jpg", dir / "out" / "bad.jpg", opts);
    ADD_FAILURE() << "bad.jpg developed";
  } catch (const develop::ImageError& e) {
    EXPECT_NE(std::string(e.what()).find("bad.jpg"), std::string::npos) << e.what();
  }
  workers.stop_all();
  EXPECT_EQ(children(), std::vector<pid_t>{});
  EXPECT_THROW(workers.develop(dir / "A.jpg", dir / "out" / "A.jpg", opts), WorkerStopped);
}

// What went wrong crosses the pipe as a code the agent decides on, beside the French message the
// photographer reads, byte for byte as develop_file wrote it. Each case has a worker of its own:
// the one that reads as another account keeps doing so.
TEST(DevelopWorker, FailuresComeBackWithTheirCodeAndMessage) {
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(dir / "bad.jpg") << "not a jpeg";
  testing::write_photo(dir / "denied.jpg", 300, 200);
  fs::permissions(dir / "denied.jpg", fs::perms::owner_read | fs::perms::owner_write);
  testing::write_photo(dir / "hang.jpg", 300, 200, 2);
  testing::write_photo(dir / "crash.jpg", 300, 200, 3);
  const struct {
    const char* name;
    base::ErrorCode code;
    const char* message;
  } cases[] = {
      {"bad.jpg", base::ErrorCode::unreadable,
       "Image illisible (ni JPEG, ni PNG, ni WebP) : bad.jpg"},
      {"gone.jpg", base::ErrorCode::not_found, "Fichier introuvable : gone.jpg"},
      {"denied.jpg", base::ErrorCode::access_denied, "Lecture impossible : denied.jpg"},
      {"hang.jpg", base::ErrorCode::timeout,
       "Photo illisible : développement interrompu après 2 s"},
      {"crash.jpg", base::ErrorCode::crashed,
       "Photo illisible : le décodeur s'est arrêté (signal 11)"},
  };
  develop::DevelopOptions opts;
  opts.max_side = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevelopWorkers workers({TREVANE_FAULTY_WORKER_BIN, DEVELOP_WORKER_ARG}, 2.0, 1);
    std::optional<base::ErrorCode> code;
    std::string message;
    try {
      workers.develop(dir / c.name, dir / "out" / c.name, opts);
    } catch (const develop::ImageError& e) {
      code = e.code();
      message = e.what();
    } catch (const WorkerError& e) {
      code = e.code();
      message = e.what();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
  }
  EXPECT_EQ(children(), std::vector<pid_t>{});
}

// A worker killed from outside while it develops (the kernel's OOM killer, a user's kill -9) is
// not a verdict on the photo: a fresh worker takes it once more, and only a second death counts.
TEST(DevelopWorker, AWorkerKilledFromOutsideGivesThePhotoOneMoreTry) {
  {
    testing::TempDir dir;
    testing::write_photo(dir / "slow.jpg", 300, 200);
    DevelopWorkers workers({TREVANE_FAULTY_WORKER_BIN, DEVELOP_WORKER_ARG}, 30.0, 1);
    develop::DevelopOptions opts;
    opts.max_side = 300;
    auto slow = std::async(std::launch::async, [&] {
      return workers.develop(dir / "slow.jpg", dir / "out" / "slow.jpg", opts);
    });
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (workers.pids().empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    const auto pids = workers.pids();
    ASSERT_EQ(pids.size(), 1u);
    std::this_thread::sleep_for(500ms);  // the worker has the photo and sleeps on it
    ::kill(pids[0], SIGKILL);
    EXPECT_NO_THROW(slow.get());
    EXPECT_TRUE(develop::is_whole_jpeg(dir / "out" / "slow.jpg"));
    EXPECT_NE(workers.pids(), pids);
  }
  WorkerFixture f;
  unsigned seed = 0;
  for (const char* name : {"A.jpg", "oom.jpg", "oomtwice.jpg"})
    testing::write_photo(f.watch / name, 300, 200, ++seed);
  auto a = f.agent(30.0);
  EXPECT_EQ(a->run(), 1);
  EXPECT_EQ(f.rows(*a),
            (std::map<std::string, std::pair<std::string, std::string>>{
                {"A.jpg", {"developed", ""}},
                {"oom.jpg", {"developed", ""}},
                {"oomtwice.jpg",
                 {"error_dev", "Photo illisible : le décodeur s'est arrêté (signal 9)"}},
            }));
  EXPECT_EQ(f.hidden_files_in_export(), std::vector<std::string>{});
  EXPECT_EQ(children(), std::vector<pid_t>{});
}

// A worker past its memory budget (a bomb) costs that photo alone: one more try in a fresh
// worker, then the photo fails with a message that says why; the photos beside it develop.
TEST(DevelopWorker, AWorkerPastItsMemoryBudgetGivesThePhotoOneMoreTryThenFailsIt) {
  if (!workers_have_memory_budget()) GTEST_SKIP() << "sanitizer builds keep no memory budget";
  WorkerFixture f;
  unsigned seed = 0;
  for (const char* name : {"A.jpg", "greedyonce.jpg", "greedy.jpg"})
    testing::write_photo(f.watch / name, 300, 200, ++seed);
  auto a = f.agent(30.0);
  EXPECT_EQ(a->run(), 1);
  EXPECT_EQ(f.rows(*a), (std::map<std::string, std::pair<std::string, std::string>>{
                            {"A.jpg", {"developed", ""}},
                            {"greedyonce.jpg", {"developed", ""}},
                            {"greedy.jpg", {"error_dev", out_of_memory_text()}},
                        }));
  EXPECT_EQ(f.hidden_files_in_export(), std::vector<std::string>{});
  EXPECT_EQ(children(), std::vector<pid_t>{});
}

// Whichever thread started a worker may end while another thread's photo is in it (at a stop, the
// agent's idle threads end first): the photo is developed all the same.
TEST(DevelopWorker, AWorkerOutlivesTheThreadThatStartedIt) {
  testing::TempDir dir;
  for (const char* name : {"A.jpg", "slow.jpg"}) testing::write_photo(dir / name, 300, 200);
  DevelopWorkers workers({TREVANE_FAULTY_WORKER_BIN, DEVELOP_WORKER_ARG}, 30.0, 1);
  develop::DevelopOptions opts;
  opts.max_side = 300;
  std::promise<void> developed, end_starter;
  std::thread starter([&, end = end_starter.get_future()] {
    workers.develop(dir / "A.jpg", dir / "out" / "A.jpg", opts);
    developed.set_value();
    end.wait();
  });
  developed.get_future().wait();
  const auto pids = workers.pids();
  auto slow = std::async(std::launch::async, [&] {
    return workers.develop(dir / "slow.jpg", dir / "out" / "slow.jpg", opts);
  });
  std::this_thread::sleep_for(500ms);  // the worker has the slow photo
  end_starter.set_value();
  starter.join();
  EXPECT_NO_THROW(slow.get());
  EXPECT_EQ(workers.pids(), pids);
}

// The temporary files of workers killed along with their agent go at the next start; those of a
// live process (another writer) and names the writer never makes stay.
TEST(DevelopWorker, RunStartRemovesTemporariesOfDeadWriters) {
  WorkerFixture f;
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  // Ended but never reaped, as an orphaned worker stays where nothing reaps orphans.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);
  const fs::path out = f.watch / "_developed";
  fs::create_directories(out);
  const struct {
    std::string name;
    bool stays;
  } cases[] = {
      {".trevane-" + std::to_string(dead) + "-0.tmp", false},
      {".trevane-" + std::to_string(dead) + "-17.tmp", false},
      {".trevane-" + std::to_string(zombie) + "-0.tmp", false},
      {".trevane-" + std::to_string(::getpid()) + "-0.tmp", true},
      {".trevane-99999999999999999999-0.tmp", true},
      {".trevane-x-0.tmp", true},
      {".trevane-" + std::to_string(dead) + "-0.jpg", true},
  };
  for (const auto& c : cases) std::ofstream(out / c.name) << "half";
  f.agent(2.0)->run();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(out / c.name), c.stays) << c.name;
  ::waitpid(zombie, nullptr, 0);
}

}  // namespace
}  // namespace trevane::agent
