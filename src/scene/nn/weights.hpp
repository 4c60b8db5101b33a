// Decoding of a TensorFlow.js weights manifest: the shards of every group are one byte stream,
// read back to back in manifest order; float16 and affine uint8/uint16 quantisation are expanded
// to float32 (or rounded to int32) on load.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scene/nn/tensor.hpp"

namespace trevane::scene::nn {

// Decodes every weight named in `manifest` from `bytes`. `source` names the file in messages.
// Throws ModelError for unknown dtypes, bad shapes and a byte stream too short for the manifest.
std::map<std::string, Tensor> decode_weights(const nlohmann::json& manifest,
                                             const std::vector<uint8_t>& bytes,
                                             const std::string& source);

float half_to_float(uint16_t h);

}  // namespace trevane::scene::nn
