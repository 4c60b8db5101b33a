// A fixed set of named worker threads fed from a queue. Shutting down drops the tasks that have
// not started (their rows keep their status and the next run claims them again) without waiting
// for the running ones; the destructor joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trevane::agent {

class WorkerPool {
 public:
  WorkerPool(int threads, const std::string& name_prefix);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the pool is shut down (the task is dropped).
  bool submit(std::function<void()> task);
  // Cancels queued tasks and refuses new ones; returns at once.
  void shutdown();
  // Waits until no task is running or the deadline passes; true when none is running.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  int running_ = 0;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace trevane::agent
