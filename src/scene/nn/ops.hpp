// The op set: each supported TensorFlow op type is compiled once per node into an `Op` that
// holds its attributes (and, for convolutions, its prepared weights), then run per call on the
// operand tensors. Everything is NHWC float32 except where a graph really carries int32.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scene/nn/model.hpp"
#include "scene/nn/tensor.hpp"

namespace trevane::scene::nn {

// Per-call scratch state that must not be shared between threads (XNNPACK operators are bound
// to their input and output buffers at setup). Slots are keyed by the op that owns them.
class Workspace {
 public:
  std::shared_ptr<void>& slot(const void* owner) { return slots_[owner]; }

  // A float tensor for an op that writes every value: its values are left as they come. The
  // buffer is one an earlier tensor of this workspace gave back, so the same graph run again
  // neither allocates nor zero-fills its layers; the price is that a workspace keeps its layers'
  // buffers between calls.
  Tensor uninitialised(Shape shape);
  // Takes back the buffer of a tensor nobody reads any more.
  void recycle(Tensor& t);

 private:
  std::unordered_map<const void*, std::shared_ptr<void>> slots_;
  std::vector<Floats> spare_;
  size_t spare_bytes_ = 0;
};

class Op {
 public:
  virtual ~Op() = default;
  virtual std::vector<Tensor> run(const std::vector<const Tensor*>& in, Workspace& ws) const = 0;
  // For an op whose one result is its first operand's values as they are, under another shape
  // (Reshape, Identity, ...): that shape. The graph then hands the values on instead of copying
  // them when the op is their last reader.
  virtual std::optional<Shape> same_values_as(const std::vector<const Tensor*>&) const {
    return std::nullopt;
  }
};

// Wraps one result without the copy a braced initializer list would make (its elements are const).
inline std::vector<Tensor> single(Tensor t) {
  std::vector<Tensor> out;
  out.push_back(std::move(t));
  return out;
}

struct OpContext {
  const std::string& name;
  const std::string& op;
  const nlohmann::json& attr;  // the node's "attr" object, possibly empty
  size_t input_count;
  std::function<const Tensor*(size_t)> constant_input;  // nullptr when operand is computed
  Kernels kernels;
};

// Throws ModelError (without the file name; the loader adds it) for unknown ops, unsupported
// attribute values and convolutions whose weights are not constants.
std::unique_ptr<const Op> compile_op(const OpContext& ctx);

// Attribute readers for TensorFlow.js JSON attributes ({"i": "3"}, {"list": {"i": [...]}}, ...).
int64_t attr_int(const nlohmann::json& attr, const char* key, int64_t fallback);
bool attr_bool(const nlohmann::json& attr, const char* key, bool fallback);
float attr_float(const nlohmann::json& attr, const char* key, float fallback);
std::string attr_string(const nlohmann::json& attr, const char* key, const std::string& fallback);
std::vector<int64_t> attr_ints(const nlohmann::json& attr, const char* key);
std::vector<std::string> attr_strings(const nlohmann::json& attr, const char* key);
DType attr_dtype(const nlohmann::json& attr, const char* key, DType fallback);

// Kernel entry points shared by the op classes (ops_*.cpp).
std::unique_ptr<const Op> compile_conv(const OpContext& ctx);
std::unique_ptr<const Op> compile_elementwise(const OpContext& ctx);
std::unique_ptr<const Op> compile_spatial(const OpContext& ctx);
std::unique_ptr<const Op> compile_shape_op(const OpContext& ctx);

// Fusions decided once when a graph is loaded (fuse.cpp). Each returns null when `op` is not of
// the kind it extends, so the caller keeps the unfused nodes.
// A forward convolution that also adds `bias` (cout values, may be null) to its result and then
// clamps it to [lo, hi]; null as well when a bias would have to follow a clamp already fused.
std::unique_ptr<const Op> conv_with_epilogue(const Op& op, const Tensor* bias, float lo, float hi);
// A forward convolution on our own kernel that then runs `add`, an Add of its result and one more
// operand (the fused node's last input), clamped as `add` clamps; it takes `add` over. Null, and
// `add` left where it was, for any other pair.
std::unique_ptr<const Op> conv_then_add(const Op& conv, std::unique_ptr<const Op>& add,
                                        bool conv_first);
// A forward convolution on our own kernel that then applies the hard-swish of make_hard_swish, as
// it stores its outputs; null for any other op.
std::unique_ptr<const Op> conv_then_hard_swish(const Op& conv, float scale, float shift);
// For an Add: the bounds it clamps its sum to (infinite when it does not); nothing for other ops.
std::optional<std::pair<float, float>> add_clamp(const Op& op);
// An Add, Sub or Mul whose float result is clamped to [lo, hi] in the same pass.
std::unique_ptr<const Op> binary_with_clamp(const Op& op, float lo, float hi);
// A ConcatV2 that clamps its float values to [lo, hi] as it copies them.
std::unique_ptr<const Op> concat_with_clamp(const Op& op, float lo, float hi);
// The hard-swish x * c * relu6(x + k) as TensorFlow graphs spell it, in one pass with the same
// roundings as the four ops it replaces.
std::unique_ptr<const Op> make_hard_swish(std::string name, float scale, float shift);

// TensorFlow's SAME padding: the output is ceil(in / stride) and the odd pixel of padding goes
// after (bottom / right). Returns {before, after}.
struct Padding1D {
  int64_t before = 0, after = 0;
};
Padding1D same_padding(int64_t in, int64_t kernel, int64_t stride, int64_t dilation);

}  // namespace trevane::scene::nn
