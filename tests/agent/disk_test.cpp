// The agent when a disk fills up under it (the export folder, the session database) and when its
// session database is damaged. The full disks are real: a small tmpfs, which needs the right to
// mount (root on CI); elsewhere those tests skip and say why.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "agent/agent.hpp"
#include "develop/image_io.hpp"
#include "log_capture.hpp"
#include "shell/recording_desktop.hpp"
#include "support/fixtures.hpp"
#include "support/image_files.hpp"

namespace trevane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A tmpfs of `bytes` mounted inside a temporary folder, unmounted before the folder goes.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    fs::create_directories(root_);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, options.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& root() const { return root_; }

  // Writes a filler file until the disk refuses another byte.
  void fill() {
    std::FILE* f = std::fopen((root_ / "filler").c_str(), "wb");
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void free_space() { fs::remove(root_ / "filler"); }
  void remount_read_only() {
    ::mount("tmpfs", root_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr);
  }

 private:
  testing::TempDir dir_;
  fs::path root_ = dir_ / "small";
  bool mounted_ = false;
  std::string why_;
};

#define REQUIRE_MOUNTED(disk)                                        \
  if (!(disk).mounted())                                             \
  GTEST_SKIP() << "a tmpfs cannot be mounted here (" << (disk).why() \
               << "): the real full-disk test needs root or CAP_SYS_ADMIN"

struct Folder {
  testing::TempDir dir;
  fs::path watch = dir / "photos";
  shell::RecordingDesktop desktop;
  Folder() { fs::create_directories(watch); }

  std::unique_ptr<Agent> agent(const fs::path& db, std::optional<fs::path> out = std::nullopt,
                               bool once = false) {
    AgentConfig cfg;
    cfg.watch = watch;
    cfg.event_id = 7;
    cfg.opts.max_side = 400;
    cfg.once = once;
    cfg.out_dir = out;
    cfg.db_path = db;
    cfg.scan_interval = 0;
    cfg.disk_full_pause = 0.3;
    return std::make_unique<Agent>(std::move(cfg), desktop);
  }
  void photos(int n) {
    for (int i = 0; i < n; ++i)
      testing::write_photo(watch / ("IMG_" + std::to_string(i) + ".jpg"), 640, 480, i + 1);
  }
};

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A full export folder is not the photos' fault: they wait, the pause is said once, and they are
// developed when space returns, with no partial file left behind.
TEST(DiskFull, ExportFolderPausesDevelopmentUntilSpaceReturns) {
  SmallDisk disk(1 << 20);
  REQUIRE_MOUNTED(disk);
  Folder f;
  f.photos(4);
  const fs::path out = disk.root() / "export";
  fs::create_directories(out);
  disk.fill();
  LogCapture log;
  auto a = f.agent(f.dir / "_trevane.db", out);
  std::thread run([&] { a->run(); });
  EXPECT_TRUE(wait_for([&] { return log.count_containing("développement en pause") > 0; }, 60s));
  std::this_thread::sleep_for(1500ms);  // several pauses go by
  EXPECT_EQ(log.count_containing("développement en pause"), 1);
  EXPECT_EQ(log.count_containing("Écriture impossible (disque plein)"), 1);
  EXPECT_EQ(log.count_containing("✗ ERREUR"), 0);
  EXPECT_EQ(a->store().counts(), (StatusCounts{{PhotoStatus::pending, 4}}));
  EXPECT_TRUE(fs::is_empty(out));

  disk.free_space();
  EXPECT_TRUE(wait_for([&] { return log.count_containing("✦ développée") == 4; }, 120s));
  a->request_stop();
  run.join();
  EXPECT_EQ(log.count_containing("place retrouvée"), 1);
  EXPECT_EQ(a->store().counts(), (StatusCounts{{PhotoStatus::developed, 4}}));
  int files = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
    ++files;
  }
  EXPECT_EQ(files, 4);
}

// The pause above is decided on the code a worker sends back, never on its message's words: a
// full export disk comes back as disk_full, a read-only one as access_denied, each with the
// writer's French message.
TEST(DiskFull, AWorkerSaysAFullOrReadOnlyDiskByItsCode) {
  SmallDisk disk(1 << 20);
  REQUIRE_MOUNTED(disk);
  testing::TempDir dir;
  testing::write_photo(dir / "IMG_1.jpg", 640, 480, 1);
  const fs::path out = disk.root() / "export";
  fs::create_directories(out);
  develop::DevelopOptions opts;
  opts.max_side = 400;
  DevelopWorkers workers({}, 60.0, 1);
  const auto failure = [&] {
    try {
      workers.develop(dir / "IMG_1.jpg", out / "IMG_1.jpg", opts);
    } catch (const develop::ImageError& e) {
      return std::make_pair(e.code(), std::string(e.what()));
    }
    return std::make_pair(base::ErrorCode::other, std::string("developed"));
  };
  disk.fill();
  EXPECT_EQ(failure(),
            std::make_pair(base::ErrorCode::disk_full,
                           std::string("Écriture impossible (disque plein) : IMG_1.jpg")));
  disk.free_space();
  disk.remount_read_only();
  EXPECT_EQ(failure(),
            std::make_pair(base::ErrorCode::access_denied,
                           std::string("Écriture impossible (accès refusé) : IMG_1.jpg")));
  EXPECT_TRUE(fs::is_empty(out));
}

// A session database that cannot record a finished step ends the run with that failure, once,
// instead of developing the same photos again and again.
TEST(DiskFull, SessionDatabaseEndsTheRunWithItsPath) {
  SmallDisk disk(1 << 20);
  REQUIRE_MOUNTED(disk);
  Folder f;
  f.photos(4);
  LogCapture log;
  const fs::path db = disk.root() / "_trevane.db";
  auto a = f.agent(db);
  a->scan_once();
  ASSERT_EQ(a->scan_once(), 4);
  disk.fill();
  std::atomic<bool> ended{false}, stopped_by_test{false};
  std::thread guard([&] {
    // Keeps a looping agent from hanging the test; the fault shows as a missing failure.
    if (!wait_for([&] { return ended.load(); }, 60s)) {
      stopped_by_test = true;
      a->request_stop();
    }
  });
  std::string failure;
  try {
    a->run();
  } catch (const StoreError& e) {
    failure = e.what();
  }
  ended = true;
  guard.join();
  EXPECT_FALSE(stopped_by_test);
  EXPECT_NE(failure.find(db.string()), std::string::npos) << failure;
  EXPECT_NE(failure.find("disque plein"), std::string::npos) << failure;
  EXPECT_EQ(log.count_containing("✗ ERREUR Base de session " + db.string()), 1);
  EXPECT_LE(log.count_containing("développée"), 4);
}

// A damaged database is refused with its path; one emptied to 0 bytes starts afresh, and says
// so, since every photo of the folder will be processed again.
TEST(SessionDatabase, DamagedIsRefusedEmptiedIsSaid) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    bool refused;
  } cases[] = {
      {"truncated", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); }, true},
      {"garbage in the middle",
       [](const fs::path& db) {
         std::fstream io(db, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(4096);
         const std::string junk(4096, '\xAB');
         io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       },
       true},
      {"emptied", [](const fs::path& db) { fs::resize_file(db, 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    f.photos(3);
    const fs::path db = f.dir / "_trevane.db";
    f.agent(db, std::nullopt, true)->run();
    c.damage(db);
    LogCapture log;
    std::string failure;
    try {
      f.agent(db, std::nullopt, true)->run();
    } catch (const StoreError& e) {
      failure = e.what();
    }
    if (c.refused) {
      EXPECT_NE(failure.find(db.string()), std::string::npos) << failure;
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(log.count_containing("⚠ base de session " + db.string() + " vide (0 octet)"), 1);
      EXPECT_EQ(log.count_containing("✦ développée"), 3);
    }
  }
  // A new database is no news.
  Folder f;
  LogCapture log;
  f.agent(f.dir / "_trevane.db", std::nullopt, true)->run();
  EXPECT_EQ(log.count_containing("vide (0 octet)"), 0);
}

// A session database deleted under a run (a cleaning tool, a hand in the file manager) is said
// once, naming the file; the run goes on with what it holds.
TEST(SessionDatabase, DeletedDuringTheRunIsSaid) {
  Folder f;
  f.photos(1);
  const fs::path db = f.dir / "_trevane.db";
  LogCapture log;
  auto a = f.agent(db);
  std::thread runner([&] { a->run(); });
  EXPECT_TRUE(wait_for([&] { return log.count_containing("✦ développée") == 1; }, 60s));
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  const std::string said = "⚠ base de session " + db.string() + " supprimée pendant la session";
  EXPECT_TRUE(wait_for([&] { return log.count_containing(said) == 1; }, 60s));
  a->request_stop();
  runner.join();
  EXPECT_EQ(log.count_containing(said), 1);
}

TEST(SessionDatabase, ReadOnlyIsRefusedWithItsPath) {
  SmallDisk disk(1 << 20);
  REQUIRE_MOUNTED(disk);
  Folder f;
  f.photos(2);
  const fs::path db = disk.root() / "_trevane.db";
  f.agent(db, std::nullopt, true)->run();
  disk.remount_read_only();
  testing::write_photo(f.watch / "late.jpg", 640, 480, 9);
  std::string failure;
  try {
    f.agent(db, std::nullopt, true)->run();
  } catch (const StoreError& e) {
    failure = e.what();
  }
  EXPECT_NE(failure.find(db.string()), std::string::npos) << failure;
}

}  // namespace
}  // namespace trevane::agent
