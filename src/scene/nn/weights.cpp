// Weight decoding. Every byte count is checked against the stream before it is read, since the
// shard files come from outside and may be truncated or hostile.
#include "scene/nn/weights.hpp"

#include <cmath>
#include <cstring>

#include "scene/nn/model.hpp"

namespace trevane::scene::nn {

using nlohmann::json;

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  const uint32_t mantissa = h & 0x3FFu;
  float magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(static_cast<float>(mantissa), -24);  // zero and subnormals
  } else if (exponent == 31) {
    magnitude = mantissa ? std::nanf("") : INFINITY;
  } else {
    // A normal half is a normal float with the exponent rebased (127 - 15) and the mantissa
    // widened: no libm call for each of a model's millions of weights.
    const uint32_t normal = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    std::memcpy(&magnitude, &normal, sizeof magnitude);
    return magnitude;
  }
  uint32_t bits;
  std::memcpy(&bits, &magnitude, sizeof bits);
  bits |= sign;
  std::memcpy(&magnitude, &bits, sizeof bits);
  return magnitude;
}

namespace {

constexpr int64_t kMaxElements = int64_t{1} << 31;

template <typename T>
T read_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // x86-64 and the files are both little-endian
  return v;
}

struct WeightEntry {
  std::string name;
  Shape shape;
  DType dtype = DType::float32;
  std::string stored;  // "float32", "int32", "float16", "uint8", "uint16"
  float scale = 1.0f, min = 0.0f;
};

WeightEntry parse_entry(const json& w, const std::string& source) {
  WeightEntry s;
  s.name = w.at("name").get<std::string>();
  for (const json& d : w.at("shape")) {
    const int64_t v = d.get<int64_t>();
    if (v < 0) throw ModelError(source + ": weight '" + s.name + "' has a negative dimension");
    s.shape.push_back(v);
    if (element_count(s.shape) > kMaxElements) {
      throw ModelError(source + ": weight '" + s.name + "' is implausibly large");
    }
  }
  const std::string dtype = w.at("dtype").get<std::string>();
  if (dtype == "float32") {
    s.dtype = DType::float32;
  } else if (dtype == "int32") {
    s.dtype = DType::int32;
  } else {
    throw ModelError(source + ": weight '" + s.name + "' has unsupported dtype '" + dtype + "'");
  }
  s.stored = dtype;
  if (w.contains("quantization")) {
    const json& q = w.at("quantization");
    s.stored = q.at("dtype").get<std::string>();
    if (s.stored == "uint8" || s.stored == "uint16") {
      s.scale = q.at("scale").get<float>();
      s.min = q.at("min").get<float>();
    } else if (s.stored != "float16") {
      throw ModelError(source + ": weight '" + s.name + "' has unsupported quantization '" +
                       s.stored + "'");
    }
  }
  return s;
}

size_t stored_bytes(const std::string& stored) {
  if (stored == "uint8") return 1;
  if (stored == "uint16" || stored == "float16") return 2;
  return 4;
}

}  // namespace

std::map<std::string, Tensor> decode_weights(const json& manifest,
                                             const std::vector<uint8_t>& bytes,
                                             const std::string& source) {
  std::map<std::string, Tensor> out;
  size_t offset = 0;
  for (const json& group : manifest) {
    for (const json& w : group.at("weights")) {
      const WeightEntry s = parse_entry(w, source);
      const auto n = static_cast<size_t>(element_count(s.shape));
      const size_t width = stored_bytes(s.stored);
      if (n * width > bytes.size() - offset) {
        throw ModelError(source + ": weight shards end at byte " + std::to_string(bytes.size()) +
                         " but weight '" + s.name + "' needs bytes up to " +
                         std::to_string(offset + n * width) + " (truncated shard?)");
      }
      const uint8_t* p = bytes.data() + offset;
      Tensor t = Tensor::zeros(s.shape, s.dtype);
      // The stored kind is told apart once per weight, not once per value.
      const auto fill = [&](auto value_of) {
        if (s.dtype == DType::float32) {
          for (size_t k = 0; k < n; ++k) t.f[k] = value_of(p + k * width);
        } else {
          for (size_t k = 0; k < n; ++k)
            t.i[k] = static_cast<int32_t>(std::lround(value_of(p + k * width)));
        }
      };
      if (s.stored == "int32") {
        if (s.dtype != DType::float32)  // read exactly; a float tensor stored so stays zero
          for (size_t k = 0; k < n; ++k) t.i[k] = read_le<int32_t>(p + k * 4);
      } else if (s.stored == "float32") {
        fill([](const uint8_t* e) { return read_le<float>(e); });
      } else if (s.stored == "float16") {
        fill([](const uint8_t* e) { return half_to_float(read_le<uint16_t>(e)); });
      } else if (s.stored == "uint8") {
        fill([&](const uint8_t* e) { return static_cast<float>(e[0]) * s.scale + s.min; });
      } else {
        fill([&](const uint8_t* e) {
          return static_cast<float>(read_le<uint16_t>(e)) * s.scale + s.min;
        });
      }
      offset += n * width;
      out[s.name] = std::move(t);
    }
  }
  return out;
}

}  // namespace trevane::scene::nn
