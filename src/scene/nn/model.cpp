// Loading: model.json is parsed, its shards read and decoded, the graph cut after the requested
// outputs and every kept node compiled, so that a model that loads is a model that runs. Every
// failure becomes a ModelError naming the file; nothing from the file is trusted before checking.
#include "scene/nn/model.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>

#include "scene/nn/graph.hpp"
#include "scene/nn/weights.hpp"

namespace trevane::scene::nn {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A folder stands for the model.json inside it; any other path, even one that does not exist,
// passes through and fails later when opened.
fs::path model_json_path(const fs::path& path) {
  return fs::is_directory(path) ? path / "model.json" : path;
}

json read_json(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ModelError(file.string() + ": cannot open model file");
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    throw ModelError(file.string() + ": not valid JSON (" + e.what() + ")");
  }
}

// The reference points into `model`, so the caller must keep that document alive while it walks
// the nodes. `contains` answers false on a value that is not an object, so a topology of the wrong
// type also ends in the error below.
const json& topology_nodes(const json& model, const std::string& source) {
  if (!model.is_object() || !model.contains("modelTopology") ||
      !model["modelTopology"].contains("node") || !model["modelTopology"]["node"].is_array()) {
    throw ModelError(source + ": not a TensorFlow.js graph model (no modelTopology.node)");
  }
  return model["modelTopology"]["node"];
}

// Manifest paths are relative to the model file; anything that could leave its folder is refused.
fs::path shard_path(const fs::path& dir, const std::string& name, const std::string& source) {
  const fs::path p(name);
  if (name.empty() || p.is_absolute()) throw ModelError(source + ": bad shard path '" + name + "'");
  // The test is on the text of each component, so "a/../b.bin" is refused even though it would
  // stay in the folder.
  for (const auto& part : p) {
    if (part == "..") throw ModelError(source + ": shard path '" + name + "' leaves the folder");
  }
  return dir / p;
}

// Joins all shards in manifest order into one buffer, the form in which decode_weights receives
// them together with the same manifest. A tensor may therefore run across a shard boundary, and
// changing the order here would shift the data of the weights that follow.
std::vector<uint8_t> read_shards(const json& manifest, const fs::path& dir,
                                 const std::string& source) {
  std::vector<uint8_t> bytes;
  for (const json& group : manifest) {
    for (const json& name : group.at("paths")) {
      const fs::path file = shard_path(dir, name.get<std::string>(), source);
      std::error_code ec;
      const bool regular = fs::is_regular_file(file, ec);
      const auto size = regular ? fs::file_size(file, ec) : 0;
      std::ifstream in(file, std::ios::binary);
      // This has to come before the resize: when file_size fails it returns the largest possible
      // value and reports the failure only through `ec`.
      if (!regular || ec || !in)
        throw ModelError(source + ": weight shard " + file.string() + " is missing");
      // In one read: byte by byte through a stream iterator, a shard took longer than decoding it.
      const std::size_t at = bytes.size();
      bytes.resize(at + size);
      if (!in.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(size)))
        throw ModelError(source + ": weight shard " + file.string() + " cannot be read");
    }
  }
  return bytes;
}

// An empty result means the model declares no shape, which Graph::run accepts as matching any
// input. Sizes are written as strings in the JSON, and a dimension without one becomes -1, which
// matches any extent: sizes "-1", "512", "512" give {-1, 512, 512}. Text that is no number makes
// stoll throw, which Model::load reports as a ModelError.
Shape placeholder_shape(const json& attr) {
  Shape shape;
  if (!attr.is_object() || !attr.contains("shape")) return shape;
  const json& s = attr["shape"]["shape"];
  if (!s.is_object() || !s.contains("dim")) return shape;
  for (const json& d : s["dim"]) {
    shape.push_back(d.contains("size") ? std::stoll(d["size"].get<std::string>()) : -1);
  }
  return shape;
}

// "conv:1" gives {"conv", 1}. A name without a purely numeric tail is kept whole with output 0, so
// "a:b" and "a:" come back unchanged. A leading '^' is not removed; callers that care about
// control edges test for it first.
std::pair<std::string, int> split_port(const std::string& name) {
  const auto colon = name.rfind(':');
  if (colon == std::string::npos || colon + 1 == name.size()) return {name, 0};
  const std::string tail = name.substr(colon + 1);
  if (tail.find_first_not_of("0123456789") != std::string::npos) return {name, 0};
  return {name.substr(0, colon), std::stoi(tail)};
}

// Narrows an output of which callers read only the first `count` channels back to the
// convolution that computes it, through ops that work channel by channel and whose values nothing
// else reads or asks for; the convolution's filter and bias then hold those channels only. Any
// other shape of graph leaves the output whole: the values read are the same, only dearer.
void narrow_output(const std::string& output, int64_t count,
                   const std::map<std::string, const json*>& defs,
                   const std::map<std::string, int>& readers,
                   const std::vector<std::string>& wanted,
                   std::map<std::string, Tensor>& weights) {
  const auto read_by_one = [&](const std::string& name) {
    const auto it = readers.find(name);
    return it != readers.end() && it->second == 1;
  };
  const auto input = [&](const json& def, size_t k) -> std::optional<std::string> {
    if (!def.contains("input") || def["input"].size() <= k) return std::nullopt;
    const auto [name, port] = split_port(def["input"][k].get<std::string>());
    if (port != 0 || !read_by_one(name) || !defs.count(name) ||
        std::find(wanted.begin(), wanted.end(), name) != wanted.end())
      return std::nullopt;
    return name;
  };
  const auto constant = [&](const std::optional<std::string>& name) -> Tensor* {
    if (!name || defs.at(*name)->at("op") != "Const") return nullptr;
    const auto it = weights.find(*name);
    return it == weights.end() || it->second.dtype != DType::float32 ? nullptr : &it->second;
  };
  std::string name = split_port(output).first;
  if (readers.count(name)) return;  // another kept node reads all of it
  for (;;) {
    const auto def = defs.find(name);
    if (def == defs.end()) return;
    const json& n = *def->second;
    const std::string op = n.at("op").get<std::string>();
    if (op == "Identity" || op == "Sigmoid" || op == "Relu" || op == "Relu6") {
      const auto next = input(n, 0);
      if (!next) return;
      name = *next;
      continue;
    }
    if (op != "Conv2D" && op != "_FusedConv2D") return;
    Tensor* filter = constant(input(n, 1));
    if (!filter || filter->rank() != 4 || filter->dim(3) <= count) return;
    const int64_t channels = filter->dim(3);
    Tensor* bias = nullptr;
    if (op == "_FusedConv2D") {
      const json empty = json::object();
      const auto fused = attr_strings(n.contains("attr") ? n["attr"] : empty, "fused_ops");
      for (const auto& f : fused)
        if (f != "BiasAdd" && f != "Relu" && f != "Relu6") return;
      if (!fused.empty() && fused[0] == "BiasAdd") {
        bias = constant(input(n, 2));
        if (!bias || bias->size() != channels) return;
      }
    }
    const auto keep_leading = [&](Tensor& t, Shape shape) {
      Floats kept;
      kept.reserve(t.f.size() / static_cast<size_t>(channels) * static_cast<size_t>(count) +
                   kReadSlack);
      for (auto row = t.f.begin(); row != t.f.end(); row += channels)
        kept.insert(kept.end(), row, row + count);
      t.f = std::move(kept);
      t.shape = std::move(shape);
    };
    keep_leading(*filter, {filter->dim(0), filter->dim(1), filter->dim(2), count});
    if (bias) keep_leading(*bias, {count});
    return;
  }
}

// Works in a fixed order: select the nodes, decode the weights, narrow them, number the nodes,
// compile them, then fuse. Narrowing must come before compilation because the ops are prepared
// from the weights, and fusion must come last because it combines ops that are already compiled.
// `defs` holds pointers into `model`, which lives until the function returns.
std::shared_ptr<Graph> build(const fs::path& file, const LoadOptions& options) {
  const std::string source = file.string();
  const json model = read_json(file);
  const json& nodes = topology_nodes(model, source);

  // Node definitions by name, then the kept set: everything the requested outputs reach.
  std::map<std::string, const json*> defs;
  std::set<std::string> consumed;
  for (const json& n : nodes) {
    const std::string name = n.at("name").get<std::string>();
    // Edges refer to nodes by name, so a second node with the same name would make them ambiguous.
    if (!defs.emplace(name, &n).second)
      throw ModelError(source + ": duplicate node '" + name + "'");
    if (n.contains("input")) {
      for (const json& i : n["input"]) consumed.insert(split_port(i.get<std::string>()).first);
    }
  }
  std::vector<std::string> wanted;
  for (const auto& o : options.outputs) wanted.push_back(split_port(o).first);
  // With no outputs requested, the nodes that no other node lists as an input become the outputs.
  if (wanted.empty()) {
    for (const auto& [name, def] : defs) {
      if (!consumed.count(name)) wanted.push_back(name);
    }
  }
  std::set<std::string> kept;
  std::vector<std::string> stack(wanted);
  while (!stack.empty()) {
    const std::string name = stack.back();
    stack.pop_back();
    // Skipping names already kept visits a shared operand once and also ends the walk on a graph
    // with a cycle, which Graph::run reports later.
    if (!kept.insert(name).second) continue;
    auto it = defs.find(name);
    // Operands go through the same lookup, so an edge to a node that is not defined fails here as
    // well as a misspelled output.
    if (it == defs.end()) throw ModelError(source + ": no node named '" + name + "'");
    if (!it->second->contains("input")) continue;
    for (const json& i : (*it->second)["input"]) {
      const std::string in = i.get<std::string>();
      if (!in.empty() && in[0] != '^') stack.push_back(split_port(in).first);
    }
  }

  std::map<std::string, Tensor> weights;
  if (model.contains("weightsManifest")) {
    const auto bytes = read_shards(model["weightsManifest"], file.parent_path(), source);
    weights = decode_weights(model["weightsManifest"], bytes, source);
  }
  if (!options.leading_channels.empty()) {
    // Edges from nodes outside the kept set are left out: those nodes will not run, so they must
    // not prevent narrowing.
    std::map<std::string, int> readers;  // within the kept graph
    for (const auto& name : kept) {
      const json& def = *defs.at(name);
      if (!def.contains("input")) continue;
      for (const json& i : def["input"]) {
        const std::string in = i.get<std::string>();
        if (!in.empty() && in[0] != '^') ++readers[split_port(in).first];
      }
    }
    for (const auto& [output, count] : options.leading_channels)
      if (count > 0) narrow_output(output, count, defs, readers, wanted, weights);
  }

  auto graph = std::make_shared<Graph>();
  graph->source = source;
  for (const json& n : nodes) {  // file order, so messages and listings follow the file
    const std::string name = n.at("name").get<std::string>();
    if (!kept.count(name)) continue;
    // Every kept node gets its index before any edge is resolved, because a node may name an
    // operand that appears later in the file. It also means the vector no longer grows in the
    // second loop, which holds references to its elements.
    graph->by_name[name] = static_cast<int>(graph->nodes.size());
    CompiledNode c;
    c.name = name;
    c.op = n.at("op").get<std::string>();
    graph->nodes.push_back(std::move(c));
  }
  for (const json& n : nodes) {
    const std::string name = n.at("name").get<std::string>();
    if (!kept.count(name)) continue;
    CompiledNode& c = graph->nodes[static_cast<size_t>(graph->by_name.at(name))];
    const json empty = json::object();
    const json& attr = n.contains("attr") ? n["attr"] : empty;
    if (n.contains("input")) {
      for (const json& i : n["input"]) {
        const std::string in = i.get<std::string>();
        if (in.empty() || in[0] == '^') continue;  // control edges order side effects only
        const auto [node, index] = split_port(in);
        c.inputs.push_back({graph->by_name.at(node), index});
      }
    }
    if (c.op == "Const") {
      auto w = weights.find(name);
      if (w == weights.end()) throw ModelError(source + ": constant '" + name + "' has no weights");
      // The tensor is moved out of `weights`, so anything that edits weights has to happen before
      // this loop.
      c.constant = std::make_shared<const Tensor>(std::move(w->second));
    } else if (c.is_placeholder()) {
      c.declared_shape = placeholder_shape(attr);
      try {
        c.declared_dtype = attr_dtype(attr, "dtype", DType::float32);
      } catch (const ModelError& e) {
        throw ModelError(source + ": input '" + name + "': " + e.what());
      }
    } else {
      const auto& inputs = c.inputs;
      const Graph& g = *graph;
      OpContext ctx{c.name,
                    c.op,
                    attr,
                    inputs.size(),
                    [&](size_t k) -> const Tensor* {
                      if (k >= inputs.size()) return nullptr;
                      const auto& src = g.nodes[static_cast<size_t>(inputs[k].node)];
                      return src.constant ? src.constant.get() : nullptr;
                    },
                    options.kernels};
      try {
        c.impl = compile_op(ctx);
      } catch (const ModelError& e) {
        throw ModelError(source + ": " + e.what());
      }
    }
  }
  // Passing `wanted` keeps the requested outputs from being absorbed into the nodes that read
  // them.
  fuse_ops(*graph, wanted);
  return graph;
}

}  // namespace

Model Model::load(const fs::path& path, const LoadOptions& options) {
  const fs::path file = model_json_path(path);
  try {
    return Model(build(file, options));
  } catch (const json::exception& e) {
    throw ModelError(file.string() + ": malformed model (" + e.what() + ")");
  } catch (const std::invalid_argument& e) {
    throw ModelError(file.string() + ": malformed model (" + e.what() + ")");
  } catch (const std::out_of_range& e) {
    throw ModelError(file.string() + ": malformed model (" + e.what() + ")");
  }
}

TensorMap Model::run(const TensorMap& inputs, const std::vector<std::string>& outputs) const {
  return graph_->run(inputs, outputs);
}

void Model::release_scratch() const {
  graph_->release_idle();
}

// Lists only the placeholders that the requested outputs depend on, in file order.
std::vector<std::string> Model::input_names() const {
  std::vector<std::string> names;
  for (const auto& n : graph_->nodes) {
    if (n.is_placeholder()) names.push_back(n.name);
  }
  return names;
}

// Throws ModelError if the node was not kept. For a node that is not a placeholder the shape is
// empty, the same answer as for an input without a declared shape.
Shape Model::input_shape(const std::string& name) const {
  return graph_->nodes[static_cast<size_t>(graph_->resolve(name).node)].declared_shape;
}

DType Model::input_dtype(const std::string& name) const {
  return graph_->nodes[static_cast<size_t>(graph_->resolve(name).node)].declared_dtype;
}

// Reads the JSON alone, without decoding weights or compiling ops, so it can also describe a model
// that load would refuse for an op it cannot compile. It covers every node in the file, not just
// those that some output needs.
ModelSummary describe_model(const fs::path& path) {
  const fs::path file = model_json_path(path);
  const std::string source = file.string();
  try {
    const json model = read_json(file);
    ModelSummary s;
    std::set<std::string> consumed;
    std::map<std::string, Shape> weight_shapes;
    if (model.contains("weightsManifest")) {
      for (const json& g : model["weightsManifest"]) {
        for (const json& w : g.at("weights")) {
          weight_shapes[w.at("name").get<std::string>()] = w.at("shape").get<Shape>();
        }
        for (const json& p : g.at("paths")) {
          std::error_code ec;
          const auto size = fs::file_size(shard_path(file.parent_path(), p, source), ec);
          // A shard that is absent adds nothing to the total and is no error here, while a path
          // that leaves the folder still throws.
          if (!ec) s.weight_bytes += static_cast<int64_t>(size);
        }
      }
    }
    for (const json& n : topology_nodes(model, source)) {
      NodeSummary ns;
      ns.name = n.at("name").get<std::string>();
      ns.op = n.at("op").get<std::string>();
      if (n.contains("input")) {
        for (const json& i : n["input"]) {
          ns.inputs.push_back(i.get<std::string>());
          consumed.insert(split_port(ns.inputs.back()).first);
        }
      }
      if (ns.op == "Placeholder") {
        ns.shape = placeholder_shape(n.contains("attr") ? n["attr"] : json::object());
        s.inputs.push_back(ns.name);
      } else if (ns.op == "Const" && weight_shapes.count(ns.name)) {
        ns.shape = weight_shapes[ns.name];
      }
      ++s.op_counts[ns.op];
      s.nodes.push_back(std::move(ns));
    }
    // Sinks can be told apart only after all nodes have been read, since a node may be consumed by
    // one listed after it.
    for (const auto& n : s.nodes) {
      if (!consumed.count(n.name)) s.sinks.push_back(n.name);
    }
    return s;
  } catch (const json::exception& e) {
    throw ModelError(source + ": malformed model (" + e.what() + ")");
  }
}

std::optional<fs::path> find_models_dir(const std::optional<fs::path>& configured) {
  std::error_code ec;
  if (configured) return fs::is_directory(*configured, ec) ? configured : std::nullopt;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path installed = exe.parent_path().parent_path() / "share/kovira-trevane/models";
    if (fs::is_directory(installed, ec)) return installed;
  }
#ifdef TREVANE_SOURCE_MODELS_DIR
  if (fs::is_directory(TREVANE_SOURCE_MODELS_DIR, ec)) return fs::path(TREVANE_SOURCE_MODELS_DIR);
#endif
  return std::nullopt;
}

}  // namespace trevane::scene::nn
