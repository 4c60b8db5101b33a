// What the page reads of a run: the last 400 lines of the agent's log (the journal) and the last
// 400 typed run events (the live view, the counts' story, the connection alert), appended from
// any of the agent's threads, cleared when a run starts, copied by the status route.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "agent/run_events.hpp"

namespace trevane::panel {

// A bounded ring, oldest dropped first; every operation is atomic with respect to the others.
template <typename T>
class Ring {
 public:
  static constexpr std::size_t CAPACITY = 400;

  void append(T item) {
    std::lock_guard guard(mutex_);
    if (items_.size() == CAPACITY) items_.pop_front();
    items_.push_back(std::move(item));
  }
  void clear() {
    std::lock_guard guard(mutex_);
    items_.clear();
  }
  // The last `n` items, oldest first.
  std::vector<T> last(std::size_t n) const {
    std::lock_guard guard(mutex_);
    const std::size_t from = items_.size() > n ? items_.size() - n : 0;
    return {items_.begin() + static_cast<std::ptrdiff_t>(from), items_.end()};
  }
  std::size_t size() const {
    std::lock_guard guard(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
};

using LogRing = Ring<std::string>;
using EventRing = Ring<agent::RunEvent>;

}  // namespace trevane::panel
