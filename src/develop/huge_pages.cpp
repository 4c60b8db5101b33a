#include "develop/huge_pages.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace trevane::develop {

std::optional<std::string> tunables_with_huge_pages(const char* current) {
  const std::string_view wanted = "glibc.malloc.hugetlb=1";
  if (!current || !*current) return std::string(wanted);
  const std::string_view have = current;
  if (have.find("glibc.malloc.hugetlb=") != std::string_view::npos) return std::nullopt;
  return std::string(have) + ":" + std::string(wanted);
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

}  // namespace trevane::develop
