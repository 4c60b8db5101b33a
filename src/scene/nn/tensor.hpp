// The value that flows between graph nodes: a dense row-major array of float32 or int32 with a
// shape. Image tensors are NHWC, as TensorFlow.js graph models expect. Int32 exists because some
// graphs take integer pixels and carry their shape operands as int32 constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/default_init_allocator.hpp"

namespace trevane::scene::nn {

enum class DType { float32, int32 };

using Shape = std::vector<int64_t>;

// Floats of spare capacity behind every float tensor the engine allocates.
inline constexpr size_t kReadSlack = 16;

// Tensor values start on a cache line: the kernels' vector loads and stores then never straddle
// two lines where a row or a pixel starts on one (a buffer from malloc is 16-byte aligned only).
// Values are left as they are unless one is given, so that a workspace buffer taken again for a
// layer of another size is not cleared first (every op it is handed to writes all its values).
struct LineAlignedBytes {
  static constexpr std::align_val_t kAlign{64};
  static void* allocate(std::size_t bytes) { return ::operator new(bytes, kAlign); }
  static void deallocate(void* p, std::size_t) noexcept { ::operator delete(p, kAlign); }
};
template <typename T>
using LineAligned = base::DefaultInitAllocator<T, LineAlignedBytes>;
using Floats = std::vector<float, LineAligned<float>>;

int64_t element_count(const Shape& shape);
std::string to_string(const Shape& shape);
const char* to_string(DType dtype);

struct Tensor {
  DType dtype = DType::float32;
  Shape shape;
  Floats f;                // holds the values when dtype is float32
  std::vector<int32_t> i;  // holds the values when dtype is int32

  static Tensor zeros(Shape shape, DType dtype = DType::float32);
  static Tensor of(Shape shape, Floats values);
  static Tensor of(Shape shape, const std::vector<float>& values);
  static Tensor of(Shape shape, std::initializer_list<float> values);
  static Tensor of_int(Shape shape, std::vector<int32_t> values);

  int64_t size() const { return element_count(shape); }
  int rank() const { return static_cast<int>(shape.size()); }
  int64_t dim(int axis) const { return shape.at(static_cast<size_t>(axis)); }
};

}  // namespace trevane::scene::nn
