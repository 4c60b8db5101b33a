// The one atomic writer: modes from the first byte, errors with their errno, no temporary file
// left behind, and two writers of the same file at once each renaming a whole file of their own.
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"

namespace trevane::base {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicWrite, CreatesWithTheModeAskedAndReplacesWhole) {
  testing::TempDir dir;
  const mode_t old_umask = ::umask(022);
  struct Case {
    const char* name;
    AtomicWrite how;
    mode_t expected;
  };
  for (const Case& c : {Case{"state.json", {.mode = 0600, .fsync = true}, 0600},
                        Case{"IMG_1.jpg", {}, 0644},
                        Case{"scratch.bin", {.mode = 0644, .fsync = false}, 0644}}) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir / "nested" / c.name;
    write_file_atomic(dest, std::string(1000, 'a'), c.how);
    write_file_atomic(dest, std::string_view("second"), c.how);
    EXPECT_EQ(read_text(dest), "second");
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected);
  }
  ::umask(old_umask);
  EXPECT_EQ(entries(dir / "nested"), 3u);  // no temporary file beside them
}

TEST(AtomicWrite, FailureCarriesItsErrnoAndLeavesNothing) {
  testing::TempDir dir;
  fs::create_directories(dir / "out" / "taken.jpg");
  std::ofstream(dir / "blocker") << "x";
  struct Case {
    fs::path dest;
    int errno_value;
  };
  std::vector<Case> cases = {{dir / "out" / "taken.jpg", EISDIR},
                             {dir / "blocker" / "IMG_3.jpg", ENOTDIR}};
  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directories(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({dir / "locked" / "IMG_4.jpg", EACCES});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest.string());
    try {
      write_file_atomic(c.dest, std::string_view("bytes"));
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.errno_value);
    }
  }
  EXPECT_EQ(entries(dir / "out"), 1u);
  if (::geteuid() != 0) {
    EXPECT_TRUE(fs::is_empty(dir / "locked"));
    fs::permissions(dir / "locked", fs::perms::owner_all);
  }
}

// Two saves of one file at once (the page's button and a start) must not share a temporary file:
// whichever rename comes last, the file is one writer's whole text.
TEST(AtomicWrite, ConcurrentWritersOfOneFileEachLeaveAWholeFile) {
  testing::TempDir dir;
  const fs::path dest = dir / "settings.json";
  const std::string a(200000, 'a'), b(150000, 'b');
  for (int round = 0; round < 20; ++round) {
    std::thread first([&] { write_file_atomic(dest, a); });
    std::thread second([&] { write_file_atomic(dest, b); });
    first.join();
    second.join();
    const std::string got = read_text(dest);
    ASSERT_TRUE(got == a || got == b) << "mixed file of " << got.size() << " bytes";
  }
  EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
}  // namespace trevane::base
