/*
 * Keeps a bounded queue of text lines, each operation holding the mutex throughout, so readers get
 * a consistent copy.
 */
#include "panel/log_ring.hpp"

namespace trevane::panel {

void LogRing::append(std::string line) {
  std::lock_guard guard(mutex_);
  // Dropping the oldest line before adding keeps the size at or below CAPACITY.
  if (lines_.size() == CAPACITY) lines_.pop_front();
  lines_.push_back(std::move(line));
}

void LogRing::clear() {
  std::lock_guard guard(mutex_);
  lines_.clear();
}

std::vector<std::string> LogRing::last(std::size_t n) const {
  std::lock_guard guard(mutex_);
  // With 120 lines and n = 50 the copy starts at 70; a larger n returns everything.
  const std::size_t from = lines_.size() > n ? lines_.size() - n : 0;
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

std::size_t LogRing::size() const {
  std::lock_guard guard(mutex_);
  return lines_.size();
}

}  // namespace trevane::panel
