// The two clocks, as seconds in a double: the wall clock for times that are stored or shown
// (a photo's `updated`, a log line), the monotonic one for every duration and deadline, which a
// change of the system's time must not stretch or cut.
#pragma once

#include <chrono>

namespace trevane::base {

inline double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline double now_monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace trevane::base
