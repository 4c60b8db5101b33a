// Shape arithmetic and constructors of the tensor value type.
#include "scene/nn/tensor.hpp"

#include <stdexcept>
#include <utility>

namespace trevane::scene::nn {

// An empty shape yields 1, so a scalar holds one value; a zero dimension yields 0.
int64_t element_count(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

std::string to_string(const Shape& shape) {
  std::string s = "[";
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k) s += ",";
    s += std::to_string(shape[k]);
  }
  return s + "]";
}

const char* to_string(DType dtype) {
  return dtype == DType::float32 ? "float32" : "int32";
}

Tensor Tensor::zeros(Shape shape, DType dtype) {
  Tensor t;
  t.dtype = dtype;
  // Must be computed before shape is moved from below.
  const auto n = static_cast<size_t>(element_count(shape));
  if (dtype == DType::float32) {
    // Room for the kernels that read a few bytes past the end of their input.
    t.f.reserve(n + kReadSlack);
    // Fits the capacity already reserved, so the slack survives. The vector's size stays n, and
    // loops over t.f never see the extra room.
    t.f.assign(n, 0.0f);
  } else {
    t.i.assign(n, 0);
  }
  t.shape = std::move(shape);
  return t;
}

Tensor Tensor::of(Shape shape, Floats values) {
  if (static_cast<int64_t>(values.size()) != element_count(shape)) {
    throw std::invalid_argument("tensor values do not fill shape " + to_string(shape));
  }
  Tensor t;
  t.shape = std::move(shape);
  t.f = std::move(values);
  return t;
}

Tensor Tensor::of(Shape shape, const std::vector<float>& values) {
  return of(std::move(shape), Floats(values.begin(), values.end()));
}

Tensor Tensor::of(Shape shape, std::initializer_list<float> values) {
  return of(std::move(shape), Floats(values));
}

Tensor Tensor::of_int(Shape shape, std::vector<int32_t> values) {
  if (static_cast<int64_t>(values.size()) != element_count(shape)) {
    throw std::invalid_argument("tensor values do not fill shape " + to_string(shape));
  }
  Tensor t;
  // Needed because a new Tensor defaults to float32, which would direct readers to the empty f.
  t.dtype = DType::int32;
  t.shape = std::move(shape);
  t.i = std::move(values);
  return t;
}

}  // namespace trevane::scene::nn
