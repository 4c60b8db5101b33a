#include "develop/huge_pages.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace trevane::develop {
namespace {

TEST(HugePages, TunablesAreAddedToWhateverIsThereButAChoiceIsKept) {
  struct Case {
    const char* current;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, "glibc.malloc.hugetlb=1"},
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      // Already asked for (our own restart) or refused by whoever started us: left alone.
      {"glibc.malloc.hugetlb=1", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=0", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tunables_with_huge_pages(c.current), c.expected) << (c.current ? c.current : "null");
}

// The kernel's flags of the mapping holding `p`, as /proc/self/smaps spells them.
std::string mapping_flags(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> from >> dash >> to && dash == '-') inside = from <= at && at < to;
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return {};
}

// Run in a child of its own, since the heap's settings are the whole process's.
TEST(HugePages, OneHeapServesAndKeepsPhotoBuffersOnHugePagesUnlessRefused) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps a heap of its own";
#endif
  struct Case {
    const char* tunables;
    bool huge;
  };
  for (const Case c : {Case{nullptr, true}, Case{"glibc.malloc.hugetlb=0", false}}) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      if (c.tunables) setenv("GLIBC_TUNABLES", c.tunables, 1);
      take_buffers_from_one_heap();
      void* const end = sbrk(0);
      constexpr std::size_t PHOTO = 100u << 20;
      void* volatile first = std::malloc(PHOTO);
      int faults = 0;
      if (!first || first >= end || sbrk(0) != end) faults |= 1;  // not from the reserve
      // Midway: its start may lie in the part of the heap below the first huge page's boundary.
      const bool huge =
          mapping_flags(static_cast<char*>(first) + PHOTO / 2).find(" hg") != std::string::npos;
      if (huge != c.huge) faults |= 2;
      std::free(first);
      if (sbrk(0) != end) faults |= 4;  // given back
      void* volatile again = std::malloc(PHOTO);
      if (again != first) faults |= 8;  // its pages not reused
      std::free(again);
      _exit(faults);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << (c.tunables ? c.tunables : "no tunables")
        << " (1 not from the reserve, 2 huge pages, 4 given back, 8 not reused)";
  }
}

}  // namespace
}  // namespace trevane::develop
