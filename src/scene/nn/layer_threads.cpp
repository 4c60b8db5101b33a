#include "scene/nn/layer_threads.hpp"

#include <pthreadpool.h>

#include <mutex>

#include "develop/parallel.hpp"

namespace trevane::scene::nn {

namespace {

// Below this a layer takes some tens of microseconds on one core: waking the pool's threads
// would cost about as much as it saves.
constexpr double kMinFlops = 4e6;

std::mutex pool_mutex;
std::shared_ptr<pthreadpool> pool;  // guarded by pool_mutex
int pool_threads = 1;               // guarded by pool_mutex

}  // namespace

std::shared_ptr<pthreadpool> layer_threads(double flops) {
  if (flops < kMinFlops) return nullptr;
  const int wanted = develop::pixel_threads();
  if (wanted <= 1) return nullptr;
  std::lock_guard lock(pool_mutex);
  if (!pool || pool_threads != wanted) {
    pthreadpool* made = pthreadpool_create(static_cast<size_t>(wanted));
    if (!made) return nullptr;  // no threads to be had: the layer runs here, only slower
    pool.reset(made, pthreadpool_destroy);
    pool_threads = wanted;
  }
  return pool;
}

}  // namespace trevane::scene::nn
