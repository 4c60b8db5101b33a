// Op dispatch and the readers of TensorFlow.js node attributes. Attribute values arrive as
// strings for 64-bit integers and base64 for byte strings, as protobuf's JSON mapping writes them.
#include "scene/nn/ops.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/base64.hpp"

namespace trevane::scene::nn {

using nlohmann::json;

namespace {

// A missing key and an "attr" that is not an object both give null, so the readers below can fall
// back without testing the node first. The pointer refers into `attr` and lasts only as long as
// that JSON is alive and unchanged.
const json* find_attr(const json& attr, const char* key) {
  if (!attr.is_object()) return nullptr;
  auto it = attr.find(key);
  return it == attr.end() ? nullptr : &*it;
}

// Accepts both spellings of an integer, {"i": "3"} and {"i": 3}; attr_int and attr_ints both go
// through here, so scalars and list elements are treated alike.
int64_t json_int(const json& v) {
  if (v.is_string()) return std::stoll(v.get<std::string>());
  return v.get<int64_t>();
}

std::string base64_decode(const std::string& in) {
  auto out = base::base64_decode(in);
  if (!out) throw ModelError("attribute is not valid base64");
  return std::move(*out);
}

// Any other type name is an error even where the caller gave a fallback; the fallback of
// attr_dtype covers only an absent attribute.
DType dtype_from_name(const std::string& name) {
  if (name == "DT_FLOAT") return DType::float32;
  if (name == "DT_INT32") return DType::int32;
  throw ModelError("data type " + name + " is not supported");
}

}  // namespace

// This reader and its siblings return the fallback both when the key is absent and when its entry
// holds another kind of value, such as {"b": true} read as an integer.
int64_t attr_int(const json& attr, const char* key, int64_t fallback) {
  const json* v = find_attr(attr, key);
  if (!v || !v->contains("i")) return fallback;
  return json_int(v->at("i"));
}

bool attr_bool(const json& attr, const char* key, bool fallback) {
  const json* v = find_attr(attr, key);
  if (!v || !v->contains("b")) return fallback;
  return v->at("b").get<bool>();
}

float attr_float(const json& attr, const char* key, float fallback) {
  const json* v = find_attr(attr, key);
  if (!v || !v->contains("f")) return fallback;
  return v->at("f").get<float>();
}

std::string attr_string(const json& attr, const char* key, const std::string& fallback) {
  const json* v = find_attr(attr, key);
  if (!v || !v->contains("s")) return fallback;
  return base64_decode(v->at("s").get<std::string>());
}

// An absent attribute and an empty list look the same to the caller, which has to check the size
// before indexing.
std::vector<int64_t> attr_ints(const json& attr, const char* key) {
  std::vector<int64_t> out;
  const json* v = find_attr(attr, key);
  if (!v || !v->contains("list")) return out;
  const json& list = v->at("list");
  if (!list.contains("i")) return out;
  for (const json& x : list.at("i")) out.push_back(json_int(x));
  return out;
}

std::vector<std::string> attr_strings(const json& attr, const char* key) {
  std::vector<std::string> out;
  const json* v = find_attr(attr, key);
  if (!v || !v->contains("list")) return out;
  const json& list = v->at("list");
  if (!list.contains("s")) return out;
  for (const json& x : list.at("s")) out.push_back(base64_decode(x.get<std::string>()));
  return out;
}

DType attr_dtype(const json& attr, const char* key, DType fallback) {
  const json* v = find_attr(attr, key);
  if (!v || !v->contains("type")) return fallback;
  return dtype_from_name(v->at("type").get<std::string>());
}

// Example: in 6, kernel 3, stride 2 gives out 3 and total 2*2 + 3 - 6 = 1, split into {0, 1}; in 5
// gives total 2, split into {1, 1}. Dilation widens the kernel to `effective` cells first. The max
// with 0 covers strides larger than the kernel, where the windows need no padding at all.
Padding1D same_padding(int64_t in, int64_t kernel, int64_t stride, int64_t dilation) {
  const int64_t out = (in + stride - 1) / stride;
  const int64_t effective = (kernel - 1) * dilation + 1;
  const int64_t total = std::max<int64_t>((out - 1) * stride + effective - in, 0);
  return {total / 2, total - total / 2};
}

namespace {

// The four sets are disjoint and serve both is_supported_op and compile_op, so adding a name here
// announces the op and routes it to the matching compiler, which must then handle it.
const std::set<std::string>& conv_ops() {
  static const std::set<std::string> ops = {"Conv2D",
                                            "_FusedConv2D",
                                            "DepthwiseConv2dNative",
                                            "FusedDepthwiseConv2dNative",
                                            "DepthwiseConv2d",
                                            "Conv2DBackpropInput"};
  return ops;
}
const std::set<std::string>& elementwise_ops() {
  static const std::set<std::string> ops = {"Add", "AddV2", "AddN",  "Sub",
                                            "Mul", "Relu",  "Relu6", "Sigmoid"};
  return ops;
}
const std::set<std::string>& spatial_ops() {
  static const std::set<std::string> ops = {"MaxPool", "AvgPool", "ResizeBilinear", "Mean"};
  return ops;
}
const std::set<std::string>& shape_ops() {
  static const std::set<std::string> ops = {"Pad",    "ConcatV2",   "Reshape", "Cast",
                                            "Unpack", "ExpandDims", "Squeeze", "Identity"};
  return ops;
}

}  // namespace

// Judges the type name alone: a node of a supported op can still be refused when compiled, for
// instance over its padding or data format.
bool is_supported_op(const std::string& op) {
  return op == "Const" || op == "Placeholder" || conv_ops().count(op) ||
         elementwise_ops().count(op) || spatial_ops().count(op) || shape_ops().count(op);
}

// Const and Placeholder count as supported but have no Op, so they would reach the throw below;
// the caller has to deal with them before compiling.
std::unique_ptr<const Op> compile_op(const OpContext& ctx) {
  if (conv_ops().count(ctx.op)) return compile_conv(ctx);
  if (elementwise_ops().count(ctx.op)) return compile_elementwise(ctx);
  if (spatial_ops().count(ctx.op)) return compile_spatial(ctx);
  if (shape_ops().count(ctx.op)) return compile_shape_op(ctx);
  throw ModelError("node '" + ctx.name + "' uses op '" + ctx.op +
                   "', which this engine does not implement (cut the graph before it)");
}

}  // namespace trevane::scene::nn
