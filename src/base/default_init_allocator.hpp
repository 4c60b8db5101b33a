// A standard allocator that leaves elements as they are (default-initialised) unless a value is
// given, over a source of raw bytes. Photo rasters and network tensors are written whole by the
// loop that fills them: clearing a large buffer first costs as much as a simple pass over it.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace trevane::base {

// `Bytes` gives `static void* allocate(std::size_t bytes)` and
// `static void deallocate(void* p, std::size_t bytes) noexcept`.
template <typename T, typename Bytes>
struct DefaultInitAllocator {
  using value_type = T;
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U, Bytes>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(Bytes::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { Bytes::deallocate(p, n * sizeof(T)); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const DefaultInitAllocator<U, Bytes>&) const noexcept {
    return true;
  }
};

}  // namespace trevane::base
