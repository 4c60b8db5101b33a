/*
 * Keeps the process-wide thread count that parallel_ranges reads to split a pass, clamped on entry
 * so that readers get 1 to 64.
 */
#include "develop/parallel.hpp"

#include <atomic>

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

}  // namespace trevane::develop
