#include "develop/huge_pages.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace trevane::develop {

namespace {
constexpr std::string_view HUGETLB = "glibc.malloc.hugetlb=";
std::atomic<bool> one_heap{false};
}  // namespace

std::optional<std::string> tunables_with_huge_pages(const char* current) {
  const std::string wanted = std::string(HUGETLB) + "1";
  if (!current || !*current) return wanted;
  const std::string_view have = current;
  if (have.find(HUGETLB) != std::string_view::npos) return std::nullopt;
  return std::string(have) + ":" + wanted;
}

void restart_with_huge_pages(char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  (void)argv;  // the sanitizer's own allocator ignores glibc's tunables
#else
  const auto value = tunables_with_huge_pages(std::getenv("GLIBC_TUNABLES"));
  if (!value || setenv("GLIBC_TUNABLES", value->c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
#endif
}

void map_photo_buffers() {
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void take_buffers_from_one_heap() {
#if !defined(__SANITIZE_ADDRESS__)
  one_heap = true;
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return;
  const std::size_t reserve =
      std::min(std::size_t(1) << 30, std::size_t(pages) / 2 * std::size_t(page_size));
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, -1);  // never
  const auto start = reinterpret_cast<std::uintptr_t>(sbrk(0));
  void* volatile top = std::malloc(reserve);  // volatile, or the compiler drops the pair
  std::free(top);
  const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  constexpr std::uintptr_t HUGE_PAGE = 2u << 20;
  const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = end & ~(HUGE_PAGE - 1);
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const bool refused = tunables && std::string_view(tunables).find(std::string(HUGETLB) + "0") !=
                                       std::string_view::npos;
  if (last > first && !refused)
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

void release_free_pages() {
  if (one_heap) ::malloc_trim(0);
}

}  // namespace trevane::develop
