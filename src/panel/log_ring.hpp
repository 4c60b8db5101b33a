// The running log the page shows: the last 400 lines of the agent's log, appended from any of its
// threads, cleared when a run starts, copied by the status route.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace trevane::panel {

class LogRing {
 public:
  static constexpr std::size_t CAPACITY = 400;

  void append(std::string line);
  void clear();
  // The last `n` lines, oldest first.
  std::vector<std::string> last(std::size_t n) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

}  // namespace trevane::panel
