// Developing ahead: the files already in the folder when a run starts wait a whole scan interval
// before the stability rule may accept them, and the develop workers would sit idle through it.
// They develop those files meanwhile, in the order the claims will take them, into temporary
// files of the export folder. Nothing is accepted, recorded or logged for a file before the rule
// accepts it; its develop task then takes the result only when the file is exactly as it was read
// (same size and time before and after the development), and otherwise develops it again. A
// temporary output nobody takes is removed at the end of the run, or by the next run's sweep of
// temporaries if this one dies.
#include <unistd.h>

#include <algorithm>

#include "agent/agent.hpp"
#include "base/clock.hpp"
#include "develop/image_io.hpp"
#include "framing/develop_file.hpp"

namespace trevane::agent {

namespace fs = std::filesystem;

namespace {

using base::now_monotonic;

// The files still to develop ahead, shared by the tasks that take them in turn.
struct AheadQueue {
  std::mutex lock;
  std::vector<std::string> sources;  // in claim order
  std::size_t next = 0;
  double until = 0;  // steady clock: no development starts after the wait
};

// Named as the sweep of abandoned temporaries recognises them: this process's id first.
fs::path ahead_path(const fs::path& out_dir, const std::string& src) {
  return out_dir / (".trevane-" + std::to_string(::getpid()) + "-ahead-" +
                    fs::path(src).filename().string() + ".tmp");
}

}  // namespace

void Agent::develop_ahead_during(double seconds) {
  auto queue = std::make_shared<AheadQueue>();
  queue->until = now_monotonic() + seconds;
  for (const auto& [src, sight] : seen_) {
    if (sight.size == 0 || known_.count(src)) continue;
    // A folder taken up again holds photos the table already has: only those still to develop
    // are worth the workers' time.
    try {
      const std::optional<PhotoRow> row = store_->photo(src);
      if (row && row->status != PhotoStatus::pending) continue;
    } catch (const StoreError&) {
      continue;  // the loop meets the failure and says it
    }
    queue->sources.push_back(src);
  }
  // The claims take pending rows by path.
  std::sort(queue->sources.begin(), queue->sources.end());
  const auto develop_next = [this, queue] {
    for (;;) {
      std::string src;
      {
        std::lock_guard guard(queue->lock);
        if (stop_ || now_monotonic() >= queue->until || queue->next >= queue->sources.size())
          return;
        src = queue->sources[queue->next++];
      }
      Ahead ahead{file_state(src), std::nullopt, ahead_path(out_dir_, src), false};
      if (!ahead.read || ahead.read->size == 0) continue;
      {
        std::lock_guard guard(ahead_lock_);
        ahead_[src] = ahead;
      }
      std::optional<framing::DevelopResult> result;
      try {
        result = cfg_.develop_in_process ? framing::develop_file(src, ahead.temp, cfg_.opts)
                                         : dev_workers_->develop(src, ahead.temp, cfg_.opts);
        if (file_state(src) != ahead.read || !develop::is_whole_jpeg(ahead.temp)) result.reset();
      } catch (const std::exception&) {
        // Its develop task meets the failure again and records it as its own.
        result.reset();
      }
      {
        std::lock_guard guard(ahead_lock_);
        Ahead& kept = ahead_[src];
        kept.result = std::move(result);
        kept.done = true;
      }
      ahead_done_.notify_all();
    }
  };
  if (!queue->sources.empty())
    for (int k = 0; k < DEV_WORKERS; ++k) dev_pool_->submit(develop_next);
  sleep_unless_stopped(seconds);
}

std::optional<framing::DevelopResult> Agent::take_developed_ahead(
    const std::string& src, const std::optional<FileState>& now, const fs::path& out) {
  Ahead ahead;
  {
    std::unique_lock lock(ahead_lock_);
    auto it = ahead_.find(src);
    if (it == ahead_.end()) return std::nullopt;
    ahead_done_.wait(lock, [&] { return it->second.done; });
    ahead = std::move(it->second);
    ahead_.erase(it);
  }
  std::error_code ec;
  if (ahead.result && now && ahead.read == now) {
    fs::rename(ahead.temp, out, ec);
    if (!ec) {
      ahead.result->dest = out.string();
      return ahead.result;
    }
  }
  fs::remove(ahead.temp, ec);
  return std::nullopt;
}

void Agent::drop_developed_ahead() {
  std::lock_guard guard(ahead_lock_);
  for (auto it = ahead_.begin(); it != ahead_.end();) {
    if (!it->second.done) {
      ++it;
      continue;
    }
    std::error_code ec;
    fs::remove(it->second.temp, ec);
    it = ahead_.erase(it);
  }
}

}  // namespace trevane::agent
