#include "develop/parallel.hpp"

#include <sched.h>

#include <atomic>
#include <thread>

namespace trevane::develop {

namespace {
// Atomic so that a pass may read the count while another thread sets it.
std::atomic<int> threads{1};
}  // namespace

// Relaxed order is enough because the count guards no other data. 0 or -3 is stored as 1, 200 as
// 64.
void set_pixel_threads(int count) {
  threads.store(std::clamp(count, 1, 64), std::memory_order_relaxed);
}

// parallel_ranges reads this once per call, so a change applies from the next pass and not in the
// middle of one.
int pixel_threads() {
  return threads.load(std::memory_order_relaxed);
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int share_of_cores(int cores, int workers) {
  return std::max(1, cores / std::max(1, workers));
}

}  // namespace trevane::develop
