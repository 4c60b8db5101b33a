// The stop signals collector, on this very process: every SIGINT and SIGTERM reaches the
// callback, counted, on the collector's thread, whichever thread the kernel delivers it to.
#include "base/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace trevane::base {
namespace {

using namespace std::chrono_literals;

TEST(StopSignals, EverySignalReachesTheCollectorCountedEvenThroughAnUnmaskedThread) {
  std::mutex mutex;
  std::condition_variable heard;
  std::vector<std::pair<int, int>> got;
  std::vector<std::thread::id> on;
  StopSignals collector([&](int sig, int count) {
    std::lock_guard guard(mutex);
    got.emplace_back(sig, count);
    on.push_back(std::this_thread::get_id());
    heard.notify_all();
  });
  const auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return heard.wait_for(lock, 10s, [&] { return got.size() >= n; });
  };
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(wait_for(1));
  // A thread that opens the signals again, as a library's own thread may: the default action
  // taken there would end the process; the forwarding handler brings it to the collector.
  std::thread foreign([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGINT);  // to this thread
  });
  foreign.join();
  ASSERT_TRUE(wait_for(2));
  std::lock_guard guard(mutex);
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{SIGTERM, 1}, {SIGINT, 2}}));
  for (const auto& id : on) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace trevane::base
