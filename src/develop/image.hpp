// The pixel containers every correction works on. An Image is height x width x 3 single-precision
// RGB values, interleaved and row-major, nominally in [0, 1]; a Plane is one float channel; an
// Image8 is the 8-bit form used at the edges (decode, export, analysis). Copies are explicit so
// that a correction cannot share pixels with its input by accident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/default_init_allocator.hpp"

namespace trevane::develop {

// Photo-sized buffers are backed by transparent huge pages where the kernel offers them: a fresh
// 72 MB plane otherwise costs some 18,000 page faults, which on a virtual machine can take longer
// than the correction that fills it.
void* allocate_pixels(std::size_t bytes);
void free_pixels(void* p, std::size_t bytes) noexcept;

// A process that develops photo after photo (a develop worker) frees and takes again buffers of
// the same few sizes. Those larger than glibc's heap serves would come back each time as fresh
// pages to fault in and clear; with `count` > 0, up to that many freed ones are kept for a buffer
// of the same size instead. Off (0) by default; `release_spare_pixel_buffers` hands them back
// when the process goes idle.
void keep_spare_pixel_buffers(std::size_t count);
void release_spare_pixel_buffers() noexcept;

// Elements are default-initialised (left as they are) unless a value is given: a raster says
// itself whether it starts at zero (see Raster).
struct PixelBytes {
  static void* allocate(std::size_t bytes) { return allocate_pixels(bytes); }
  static void deallocate(void* p, std::size_t bytes) noexcept { free_pixels(p, bytes); }
};
template <typename T>
using PixelAllocator = base::DefaultInitAllocator<T, PixelBytes>;

// For a raster whose every value the next loop writes: clearing a photo-sized buffer first costs
// as much as a simple correction.
struct Uninitialised {};
inline constexpr Uninitialised uninitialised{};

template <typename T, int Channels>
class Raster {
 public:
  Raster() = default;
  Raster(int width, int height)
      : width_(width), height_(height), data_(size_for(width, height), T{}) {}
  Raster(int width, int height, Uninitialised)
      : width_(width), height_(height), data_(size_for(width, height)) {}
  Raster(int width, int height, T fill)
      : width_(width), height_(height), data_(size_for(width, height), fill) {}

  Raster(Raster&&) noexcept = default;
  Raster& operator=(Raster&&) noexcept = default;
  // Copying a whole photo is never incidental: callers spell it out with clone().
  Raster(const Raster&) = delete;
  Raster& operator=(const Raster&) = delete;
  [[nodiscard]] Raster clone() const {
    // One block copy: copying the vector would construct element by element through the
    // allocator.
    Raster r(width_, height_, uninitialised);
    if (!data_.empty()) std::memcpy(r.data_.data(), data_.data(), data_.size() * sizeof(T));
    return r;
  }

  static constexpr int channels = Channels;
  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return data_.empty(); }
  std::size_t pixel_count() const { return static_cast<std::size_t>(width_) * height_; }
  std::size_t size() const { return data_.size(); }

  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  T* row(int y) { return data_.data() + static_cast<std::size_t>(y) * width_ * Channels; }
  const T* row(int y) const {
    return data_.data() + static_cast<std::size_t>(y) * width_ * Channels;
  }
  T& at(int x, int y, int c = 0) {
    return data_[(static_cast<std::size_t>(y) * width_ + x) * Channels + c];
  }
  const T& at(int x, int y, int c = 0) const {
    return data_[(static_cast<std::size_t>(y) * width_ + x) * Channels + c];
  }

 private:
  static std::size_t size_for(int width, int height) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * Channels;
  }
  int width_ = 0;
  int height_ = 0;
  std::vector<T, PixelAllocator<T>> data_;
};

// Where the pixels come from. A RAW decode is dark and scene-referred; a JPEG, PNG or WebP (or a
// RAW's embedded preview) was already rendered for display by its camera or editor.
enum class Source { raw, display_referred };

using Image = Raster<float, 3>;
using Plane = Raster<float, 1>;
using Image8 = Raster<std::uint8_t, 3>;
using Plane8 = Raster<std::uint8_t, 1>;

// One channel of an image as its own plane, and the reverse.
Plane extract_channel(const Image& img, int c);
void insert_channel(Image& img, const Plane& plane, int c);

// Every value clipped to [0, 1].
Image clip01(const Image& img);

// 8-bit quantisation: floor(clip(v, 0, 1) * 255 + 0.5), in single precision.
std::uint8_t quantise8(float v);
Image8 quantise(const Image& img);
// quantise8 for n values in a row.
void quantise_values(const float* s, std::uint8_t* d, std::size_t n);
// The 8-bit values divided by 255.
Image to_float(const Image8& img);
// The same for one value, and for n values in a row.
inline float unit_float(std::uint8_t v) {
  return static_cast<float>(v) / 255.0f;
}
void float_values(const std::uint8_t* s, float* d, std::size_t n);

}  // namespace trevane::develop
