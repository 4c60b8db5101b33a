// The develop worker's memory budget (see worker_memory.hpp for why RLIMIT_DATA).
#include "agent/worker_memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace trevane::agent {

namespace {

// GCC says so with these macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

[[noreturn]] void end_on_failed_allocation() {
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      std::_Exit(OUT_OF_MEMORY_EXIT);
    } catch (...) {
    }
  }
  std::abort();
}

}  // namespace

std::uint64_t worker_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t physical =
      pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : 6 * GIB;
  return std::clamp(physical / 3, 2 * GIB, 8 * GIB);
}

void limit_worker_memory() {
  std::set_terminate(end_on_failed_allocation);
  if (SANITIZED) return;
  const rlimit budget{worker_memory_budget(), worker_memory_budget()};
  ::setrlimit(RLIMIT_DATA, &budget);  // a refusal leaves the worker as it was, unbounded
}

bool workers_have_memory_budget() {
  return !SANITIZED;
}

std::string out_of_memory_text() {
  const double gib = double(worker_memory_budget()) / double(GIB);
  char amount[32];
  std::snprintf(amount, sizeof amount, "%.1f", gib);
  std::string text = amount;
  std::replace(text.begin(), text.end(), '.', ',');
  return "Photo trop lourde : son développement dépasse la mémoire permise (" + text + " Go)";
}

}  // namespace trevane::agent
