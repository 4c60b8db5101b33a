// The compiled form of a model: nodes in a flat array, each with its operands resolved to
// (node, output) pairs, constants decoded and ops prepared. Immutable once built; the only
// mutable part is a pool of per-call workspaces, guarded by a lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "scene/nn/model.hpp"
#include "scene/nn/ops.hpp"

namespace trevane::scene::nn {

struct Port {
  int node = -1;
  int index = 0;
};

struct CompiledNode {
  std::string name;
  std::string op;
  std::vector<Port> inputs;
  std::shared_ptr<const Tensor> constant;  // Const nodes
  std::unique_ptr<const Op> impl;          // computing nodes
  Shape declared_shape;                    // placeholders
  DType declared_dtype = DType::float32;   // placeholders
  bool is_placeholder() const { return op == "Placeholder"; }
};

class Graph {
 public:
  std::string source;  // file name for messages
  std::vector<CompiledNode> nodes;
  std::unordered_map<std::string, int> by_name;

  // Splits "name:k" into a node index and output index; throws when the node is not kept.
  Port resolve(const std::string& name) const;
  TensorMap run(const TensorMap& inputs, const std::vector<std::string>& outputs) const;
  // Frees the idle workspaces; those leased by a running call come back to the pool as usual.
  void release_idle() const;

 private:
  std::unique_ptr<Workspace> lease() const;
  void give_back(std::unique_ptr<Workspace> ws) const;

  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<Workspace>> pool_;
};

// Rewrites chains of ops into fused ones (fuse.cpp); `outputs` are the values callers will read,
// which are never fused away.
void fuse_ops(Graph& graph, const std::vector<std::string>& outputs);

}  // namespace trevane::scene::nn
