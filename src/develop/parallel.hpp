// Splitting one photo's per-pixel passes over several threads. A photo developed while nothing
// else runs (the live preview, `trevane-develop`) should use every core; the agent's develop
// workers each develop their own photo at the same time, so each takes its share of the cores
// (one each on a two-core machine, where a second thread per photo would only add switching).
// So the count is the program's choice, made once at start and one by default.
// Every split is into contiguous ranges of rows or values whose results do not depend on each
// other: the output is the same, bit for bit, whatever the count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace trevane::develop {

// The fewest pixels worth a thread of their own: starting one costs about as much as a simple
// pass over some ten thousand.
inline constexpr std::size_t PIXEL_GRAIN = std::size_t{1} << 16;

// Threads a single photo's passes may use from now on (1 to 64; values outside are clamped).
void set_pixel_threads(int count);
int pixel_threads();

// The cores this process may run on: those of its CPU affinity (taskset, a container's cpuset),
// which std::thread::hardware_concurrency does not see; at least 1.
int usable_cores();

// Each of `workers` processes developing photos side by side gets an equal share of `cores`, and
// at least one.
int share_of_cores(int cores, int workers);

// Runs body(begin, end) over [0, count) in contiguous ranges of at least `grain` items, one per
// pixel thread, the calling thread taking the first; returns when all are done and rethrows the
// first exception any of them threw.
template <class F>
void parallel_ranges(std::size_t count, std::size_t grain, F&& body) {
  const std::size_t parts = std::min<std::size_t>(static_cast<std::size_t>(pixel_threads()),
                                                  count / std::max<std::size_t>(grain, 1));
  if (parts <= 1) {
    if (count > 0) body(std::size_t{0}, count);
    return;
  }
  std::vector<std::exception_ptr> errors(parts);
  auto part = [&](std::size_t k) {
    try {
      body(count * k / parts, count * (k + 1) / parts);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(parts - 1);
    std::size_t started = 1;
    try {
      for (; started < parts; ++started) helpers.emplace_back(part, started);
    } catch (const std::system_error&) {
      // No thread to be had (a process at its limit): the rest is done here, only slower.
    }
    part(0);
    for (std::size_t k = started; k < parts; ++k) part(k);
  }
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// parallel_ranges over the rows of a picture `width` pixels wide, in bands of at least 16 rows and
// PIXEL_GRAIN pixels.
template <class F>
void parallel_rows(int height, int width, F&& body) {
  const std::size_t grain =
      std::max<std::size_t>(16, PIXEL_GRAIN / std::max<std::size_t>(width, 1));
  parallel_ranges(
      static_cast<std::size_t>(std::max(height, 0)), grain,
      [&](std::size_t y0, std::size_t y1) { body(static_cast<int>(y0), static_cast<int>(y1)); });
}

}  // namespace trevane::develop
