// trevane-develop as a real program: what it is given on its command line may be anything a
// folder holds (a FIFO named like a photo, a folder named x.jpg, a name starting with a dash),
// and it must answer without blocking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/fixtures.hpp"
#include "support/image_files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Exit status of the program run in `dir`, or -1 when it had not ended after `limit` (it is then
// killed).
int run_develop(const fs::path& dir, std::vector<std::string> args, std::chrono::seconds limit) {
  args.insert(args.begin(), TREVANE_DEVELOP_BIN);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -2;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(DevelopCommand, HostileSourcesAndDashNames) {
  trevane::testing::TempDir dir;
  trevane::testing::write_photo(dir / "-x.jpg", 320, 240);
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0644), 0);
  fs::create_directories(dir / "folder.jpg");
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"fifo.jpg", "a.jpg"}, 1},    // refused at once, not waiting for a writer
      {{"folder.jpg", "b.jpg"}, 1},  // a folder is no photo
      {{"-x.jpg", "c.jpg"}, 2},      // an unknown option without "--"
      {{"--", "-x.jpg", "-y.jpg"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(run_develop(dir.path(), c.args, std::chrono::seconds(120)), c.status);
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "-y.jpg"));
  for (const char* never : {"a.jpg", "b.jpg", "c.jpg"}) EXPECT_FALSE(fs::exists(dir / never));
}

}  // namespace
