// Writes small TensorFlow.js graph models for the engine's tests: a few nodes, weights in one or
// more shards, optionally float16 or uint8 quantised, so that each test shows one behaviour on
// numbers that can be checked by hand.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "scene/nn/tensor.hpp"

namespace trevane::scene::nn::testing {

using nlohmann::json;

inline std::string base64(const std::string& in) {
  return base::base64_encode({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()});
}

// Values of both signs and many magnitudes (2^-5 to 2^4), so that the order of a kernel's
// additions shows in its results.
inline std::vector<float> mixed_values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (auto& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) *
        std::exp2(float((seed >> 4) % 9) - 4);
  }
  return v;
}

// Attribute values in the TensorFlow.js JSON encoding.
inline json ints(std::vector<int> v) {
  json list = json::array();
  // Integers travel as decimal strings, as protobuf's JSON mapping writes int64: ints({1, 2})
  // gives {"list":{"i":["1","2"]}}.
  for (int x : v) list.push_back(std::to_string(x));
  return {{"list", {{"i", list}}}};
}
// String attributes are bytes in protobuf, hence base64 in JSON: "SAME" becomes "U0FNRQ==".
inline json text(const std::string& s) {
  return {{"s", base64(s)}};
}
inline json texts(const std::vector<std::string>& v) {
  // Starting from an array keeps an empty vector as [] instead of null.
  json list = json::array();
  for (const auto& s : v) list.push_back(base64(s));
  return {{"list", {{"s", list}}}};
}
inline json flag(bool b) {
  return {{"b", b}};
}

// Collects nodes, weight entries and raw bytes in call order until write() saves them. Manifest
// entries carry no offsets, so weights_ and bytes_ must grow in the same order.
class TinyModel {
 public:
  void input(const std::string& name, std::vector<int> shape, const char* dtype = "DT_FLOAT") {
    json dims = json::array();
    for (int d : shape) dims.push_back({{"size", std::to_string(d)}});
    nodes_.push_back(
        {{"name", name},
         {"op", "Placeholder"},
         {"attr", {{"dtype", {{"type", dtype}}}, {"shape", {{"shape", {{"dim", dims}}}}}}}});
  }
  void constant(const std::string& name, std::vector<int> shape, const std::vector<float>& v) {
    add_const(name, shape, "float32", json(), v.data(), v.size() * 4);
  }
  void constant_int(const std::string& name, std::vector<int> shape,
                    const std::vector<int32_t>& v) {
    add_const(name, shape, "int32", json(), v.data(), v.size() * 4);
  }
  // Takes raw float16 bit patterns and converts nothing; the weight still declares float32, and
  // the quantization entry names the stored type.
  void constant_half(const std::string& name, std::vector<int> shape,
                     const std::vector<uint16_t>& v) {
    add_const(name, shape, "float32", {{"dtype", "float16"}}, v.data(), v.size() * 2);
  }
  // A stored byte q stands for q * scale + min: with scale 0.5 and min -1, byte 4 means 1.
  void constant_uint8(const std::string& name, std::vector<int> shape,
                      const std::vector<uint8_t>& v, float scale, float min) {
    add_const(name, shape, "float32", {{"dtype", "uint8"}, {"scale", scale}, {"min", min}},
              v.data(), v.size());
  }
  void node(const std::string& name, const std::string& op, std::vector<std::string> inputs,
            json attr = json::object()) {
    nodes_.push_back({{"name", name}, {"op", op}, {"input", inputs}, {"attr", attr}});
  }

  // Writes model.json and the weights split into `shards` files of near-equal size.
  std::filesystem::path write(const std::filesystem::path& dir, int shards = 1) const {
    std::filesystem::create_directories(dir);
    json paths = json::array();
    // Rounds up, so 10 bytes in 3 shards split 4, 4, 2; `shards` must be at least 1. Cuts ignore
    // weight boundaries.
    const size_t per =
        (bytes_.size() + static_cast<size_t>(shards) - 1) / static_cast<size_t>(shards);
    for (int k = 0; k < shards; ++k) {
      const std::string name =
          "group1-shard" + std::to_string(k + 1) + "of" + std::to_string(shards) + ".bin";
      paths.push_back(name);
      // Clamping both ends lets trailing shards be empty: 5 bytes in 4 shards give 2, 2, 1, 0.
      const size_t from = std::min(bytes_.size(), per * static_cast<size_t>(k));
      const size_t to = std::min(bytes_.size(), from + per);
      // The temporary stream closes at the end of the statement, which flushes the shard.
      std::ofstream(dir / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes_.data() + from),
                 static_cast<std::streamsize>(to - from));
    }
    const json model = {
        {"format", "graph-model"},
        {"modelTopology", {{"node", nodes_}}},
        {"weightsManifest", json::array({{{"paths", paths}, {"weights", weights_}}})}};
    std::ofstream(dir / "model.json") << model.dump();
    return dir;
  }

 private:
  // `size` counts bytes, not elements, and is not checked against `shape`. The data is copied in
  // host byte order; a null `quant` leaves the key out.
  void add_const(const std::string& name, std::vector<int> shape, const char* dtype, json quant,
                 const void* data, size_t size) {
    nodes_.push_back({{"name", name}, {"op", "Const"}});
    json entry = {{"name", name}, {"shape", shape}, {"dtype", dtype}};
    if (!quant.is_null()) entry["quantization"] = quant;
    weights_.push_back(entry);
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }

  json nodes_ = json::array();
  json weights_ = json::array();
  std::vector<uint8_t> bytes_;
};

// Node "y": a convolution of input "x" by filter "w", or with bias "b" and Relu6 when `fused`,
// its window in TensorFlow's attributes (`pads`: top, bottom, left, right, for EXPLICIT).
inline void window_node(TinyModel& m, const std::string& plain_op, const std::string& fused_op,
                        bool fused, int stride, const std::string& padding, const int (&pads)[4]) {
  const std::vector<std::string> ops =
      fused ? std::vector<std::string>{"BiasAdd", "Relu6"} : std::vector<std::string>{};
  m.node("y", fused ? fused_op : plain_op,
         fused ? std::vector<std::string>{"x", "w", "b"} : std::vector<std::string>{"x", "w"},
         {{"strides", ints({1, stride, stride, 1})},
          {"padding", text(padding)},
          {"explicit_paddings", ints({0, 0, pads[0], pads[1], pads[2], pads[3], 0, 0})},
          {"fused_ops", texts(ops)}});
}

}  // namespace trevane::scene::nn::testing

namespace trevane::scene::nn {

// A tensor's values against the plain list a test expects (found by argument lookup from the
// values' allocator, so EXPECT_EQ compares them as it would two lists).
inline bool operator==(const Floats& got, const std::vector<float>& want) {
  return std::equal(got.begin(), got.end(), want.begin(), want.end());
}

}  // namespace trevane::scene::nn
