// Conversions between the float working form and the 8-bit edge form.
#include "develop/image.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "develop/fast_math.hpp"
#include "develop/parallel.hpp"

namespace trevane::develop {

namespace {
constexpr std::size_t HUGE_PAGE = 2u << 20;
// glibc maps anything larger on its own and unmaps it when freed, whatever its settings.
constexpr std::size_t HEAP_LARGEST = 32u << 20;

std::size_t rounded(std::size_t bytes) {
  return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
}

// Freed buffers kept for reuse, most recent last, each with its rounded size.
struct Spares {
  std::mutex lock;
  std::size_t limit = 0;
  std::vector<std::pair<std::size_t, void*>> kept;
};

Spares& spares() {
  static Spares s;
  return s;
}

void* take_spare(std::size_t size) {
  Spares& s = spares();
  std::lock_guard guard(s.lock);
  for (auto it = s.kept.rbegin(); it != s.kept.rend(); ++it) {
    if (it->first != size) continue;
    void* p = it->second;
    s.kept.erase(std::next(it).base());
    return p;
  }
  return nullptr;
}

bool keep_spare(std::size_t size, void* p) noexcept {
  Spares& s = spares();
  std::lock_guard guard(s.lock);
  if (s.limit == 0) return false;
  if (s.kept.size() == s.limit) {
    std::free(s.kept.front().second);
    s.kept.erase(s.kept.begin());
  }
  s.kept.emplace_back(size, p);  // capacity reserved when the limit was set
  return true;
}
}  // namespace

void* allocate_pixels(std::size_t bytes) {
  if (bytes < HUGE_PAGE) {
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
  }
  const std::size_t size = rounded(bytes);
  if (size > HEAP_LARGEST)
    if (void* p = take_spare(size)) return p;
  void* p = std::aligned_alloc(HUGE_PAGE, size);
  if (!p) throw std::bad_alloc();
  madvise(p, size, MADV_HUGEPAGE);  // a refusal only costs speed
  return p;
}

void free_pixels(void* p, std::size_t bytes) noexcept {
  if (p && rounded(bytes) > HEAP_LARGEST && keep_spare(rounded(bytes), p)) return;
  std::free(p);
}

void keep_spare_pixel_buffers(std::size_t count) {
  release_spare_pixel_buffers();
  Spares& s = spares();
  std::lock_guard guard(s.lock);
  s.kept.reserve(count);
  s.limit = count;
}

void release_spare_pixel_buffers() noexcept {
  Spares& s = spares();
  std::lock_guard guard(s.lock);
  for (const auto& [size, p] : s.kept) std::free(p);
  s.kept.clear();
}

Plane extract_channel(const Image& img, int c) {
  Plane p(img.width(), img.height(), uninitialised);
  const float* src = img.data();
  float* dst = p.data();
  parallel_ranges(img.pixel_count(), PIXEL_GRAIN, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) dst[i] = src[i * 3 + c];
  });
  return p;
}

void insert_channel(Image& img, const Plane& plane, int c) {
  float* dst = img.data();
  const float* src = plane.data();
  parallel_ranges(img.pixel_count(), PIXEL_GRAIN, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) dst[i * 3 + c] = src[i];
  });
}

Image clip01(const Image& img) {
  Image out(img.width(), img.height(), uninitialised);
  const float* s = img.data();
  float* d = out.data();
  parallel_ranges(img.size(), 3 * PIXEL_GRAIN, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) d[i] = std::clamp(s[i], 0.0f, 1.0f);
  });
  return out;
}

std::uint8_t quantise8(float v) {
  // NaN fails both comparisons of the clamp, so it is caught first and quantises to 0.
  if (!(v == v)) return 0;
  const float c = std::min(std::max(v, 0.0f), 1.0f);
  return static_cast<std::uint8_t>(std::floor(c * 255.0f + 0.5f));
}

// A plain loop GCC vectorises (written with vector types, it narrowed to bytes lane by lane): the
// comparisons of the clamp send NaN to 0 as quantise8 does, and on [0.5, 255.5] truncation is
// the floor.
TREVANE_SIMD_CLONES void quantise_values(const float* __restrict s, std::uint8_t* __restrict d,
                                         std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    float v = s[i];
    v = v > 0.0f ? v : 0.0f;
    v = v < 1.0f ? v : 1.0f;
    d[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(v * 255.0f + 0.5f));
  }
}

Image8 quantise(const Image& img) {
  Image8 out(img.width(), img.height(), uninitialised);
  const float* s = img.data();
  std::uint8_t* d = out.data();
  parallel_ranges(img.size(), 3 * PIXEL_GRAIN,
                  [&](std::size_t b, std::size_t e) { quantise_values(s + b, d + b, e - b); });
  return out;
}

// Each the exact division of the scalar form, vectorised with the file's cost model (written with
// vector types, GCC widened the bytes lane by lane).
TREVANE_SIMD_CLONES void float_values(const std::uint8_t* __restrict s, float* __restrict d,
                                      std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) d[i] = unit_float(s[i]);
}

Image to_float(const Image8& img) {
  Image out(img.width(), img.height(), uninitialised);
  const std::uint8_t* s = img.data();
  float* d = out.data();
  parallel_ranges(img.size(), 3 * PIXEL_GRAIN,
                  [&](std::size_t b, std::size_t e) { float_values(s + b, d + b, e - b); });
  return out;
}

}  // namespace trevane::develop
