// Runs TensorFlow.js graph models (model.json + weight shards) on the CPU. A model is loaded once,
// cut at the nodes its caller reads, and then shared: `run` keeps all per-call state in a
// workspace of its own, so any number of threads may call it at once, each on one core.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scene/nn/tensor.hpp"

namespace trevane::scene::nn {

// A model file that cannot be used, or a call that does not fit the model. The message names the
// file or node at fault.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Convolution kernels. `reference` is plain loops: slow, kept as the yardstick for the fast path.
enum class Kernels { xnnpack, reference };

struct LoadOptions {
  // Nodes whose values callers will ask for ("name" or "name:k"); the graph is cut after them, so
  // post-processing ops beyond the cut need not be supported. Empty keeps every sink of the graph.
  std::vector<std::string> outputs;
  Kernels kernels = Kernels::xnnpack;
  // Outputs of which callers read only the first channels (the last axis), with how many: when a
  // convolution makes them through channel-wise ops only, it computes no more than those, and the
  // output is that much narrower.
  std::map<std::string, int64_t> leading_channels = {};
};

using TensorMap = std::map<std::string, Tensor>;

class Graph;

class Model {
 public:
  // `path` is a model folder holding model.json or the JSON file itself; shards are read from
  // beside it. Throws ModelError for anything malformed, missing or unsupported.
  static Model load(const std::filesystem::path& path, const LoadOptions& options = {});

  // Feeds `inputs` (placeholder names) and returns the requested node values, keyed as asked.
  // Only the nodes those outputs depend on are evaluated.
  TensorMap run(const TensorMap& inputs, const std::vector<std::string>& outputs) const;

  // Frees the workspaces no call is using: the layers' buffers and the operators' packed weights
  // that `run` keeps for the next call. A program that detects once and goes on to other work
  // gives their memory to that work; the next run builds a workspace again, at some cost.
  void release_scratch() const;

  // Placeholders the kept part of the graph reads.
  std::vector<std::string> input_names() const;
  // Input shape as declared by the model (-1 for free dimensions) and its dtype.
  Shape input_shape(const std::string& name) const;
  DType input_dtype(const std::string& name) const;

 private:
  explicit Model(std::shared_ptr<const Graph> graph) : graph_(std::move(graph)) {}
  std::shared_ptr<const Graph> graph_;
};

// What a model file contains, read without compiling it: for choosing where to cut a graph.
struct NodeSummary {
  std::string name;
  std::string op;
  std::vector<std::string> inputs;
  Shape shape;  // declared shape of placeholders and constants, empty otherwise
};
struct ModelSummary {
  std::vector<NodeSummary> nodes;   // in file order
  std::vector<std::string> inputs;  // placeholders
  std::vector<std::string> sinks;   // nodes no other node reads
  std::map<std::string, int> op_counts;
  int64_t weight_bytes = 0;
};
ModelSummary describe_model(const std::filesystem::path& path);

// Whether this engine can run nodes of TensorFlow op type `op`.
bool is_supported_op(const std::string& op);

// Where the installed model folders live: $TREVANE_MODELS, else <exe>/../share/kovira-trevane/
// models, else the source tree's third_party/models in a developer build. Empty when none exists.
// `configured` (the program's TREVANE_MODELS) when given: used if it is a folder, and no other
// is looked at; otherwise the installed folder, else the source tree's.
std::optional<std::filesystem::path> find_models_dir(
    const std::optional<std::filesystem::path>& configured);

}  // namespace trevane::scene::nn
