/*
 * Feeds tasks to a fixed set of threads in the order submitted; queue_, running_ and closed_
 * change only under mutex_, ready_ wakes workers and idle_ wakes those waiting for quiet.
 */
#include "agent/worker_pool.hpp"

#include <pthread.h>

namespace trevane::agent {

WorkerPool::WorkerPool(int threads, const std::string& name_prefix) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { work(); });
    // Thread names show in top/gdb; the kernel allows 15 characters.
    const std::string name = (name_prefix + "_" + std::to_string(i)).substr(0, 15);
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

WorkerPool::~WorkerPool() {
  shutdown();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard guard(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void WorkerPool::shutdown() {
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
    queue_.clear();
  }
  ready_.notify_all();
}

bool WorkerPool::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return running_ == 0 && queue_.empty(); });
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      // Reached with an empty queue only after shutdown, so the thread ends.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the lock that dequeues the task, so wait_idle_until cannot miss it in
      // between.
      ++running_;
    }
    // Runs unlocked, so a task may call submit. An exception escaping it would terminate the
    // program.
    task();
    {
      std::lock_guard guard(mutex_);
      --running_;
    }
    idle_.notify_all();
  }
}

}  // namespace trevane::agent
