// Graph rewrites done once at load: a convolution absorbs the bias Add and the Relu or Relu6 that
// follow it, an Add or a concatenation absorbs its Relu, and the four-op hard-swish becomes one
// pass, absorbed by the convolution before it when that runs on our own kernel; then such a
// convolution absorbs the Add (with its Relu) of its result and another value, the residual
// connection of most blocks. Our own loops cost more than the convolutions when every one of
// these is a separate walk over a fresh tensor.
//
// A chain is fused into its last node, which keeps its name and its value; the nodes it absorbed
// stay in the graph untouched, so asking for one of them by name still computes it. A node is
// absorbed only when the chain's next node is its one reader and the caller does not read it.
#include <cmath>
#include <limits>
#include <set>

#include "scene/nn/graph.hpp"

namespace trevane::scene::nn {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

class Fuser {
 public:
  Fuser(Graph& g, const std::vector<std::string>& outputs) : g_(g) {
    const size_t count = g.nodes.size();
    original_.reserve(count);
    readers_.assign(count, 0);
    for (const CompiledNode& n : g.nodes) {
      original_.push_back(n.inputs);
      for (const Port& p : n.inputs) ++readers_[static_cast<size_t>(p.node)];
    }
    for (const std::string& o : outputs) {
      const auto colon = o.rfind(':');
      const std::string name = colon == std::string::npos ? o : o.substr(0, colon);
      auto it = g.by_name.find(name);
      if (it == g.by_name.end()) it = g.by_name.find(o);
      if (it != g.by_name.end()) read_outside_.insert(it->second);
    }
  }

  void run() {
    for (int node : topological_order()) {
      CompiledNode& n = g_.nodes[static_cast<size_t>(node)];
      if (!n.impl) continue;
      if (n.op == "Add" || n.op == "AddV2" || n.op == "BiasAdd") {
        fold_bias(n);
      } else if (n.op == "Relu" || n.op == "Relu6") {
        fold_clamp(n, n.op == "Relu6" ? 6.0f : kInf);
      } else if (n.op == "Mul") {
        fold_hard_swish(n, node);
      }
    }
    // Once each Add holds the clamp that followed it, a convolution may take in the Add.
    for (int node : topological_order()) {
      CompiledNode& n = g_.nodes[static_cast<size_t>(node)];
      if (n.impl && n.inputs.size() == 2 && add_clamp(*n.impl)) fold_into_conv(n);
    }
  }

 private:
  CompiledNode& node(const Port& p) { return g_.nodes[static_cast<size_t>(p.node)]; }

  // Whether the value at `p` may disappear into its reader: computed, read once, not asked for.
  bool absorbable(const Port& p) {
    const CompiledNode& n = node(p);
    return p.index == 0 && n.impl && readers_[static_cast<size_t>(p.node)] == 1 &&
           !read_outside_.count(p.node);
  }

  const Tensor* constant(const Port& p) { return node(p).constant.get(); }

  // Rank 0, so that broadcasting it cannot change the other operand's shape.
  static bool is_scalar(const Tensor* t) {
    return t && t->dtype == DType::float32 && t->rank() == 0 && t->f.size() == 1;
  }

  // A bias is a constant that varies along the channels only ([C], [1,1,1,C], ...).
  static bool is_channel_vector(const Tensor* t) {
    if (!t || t->dtype != DType::float32 || t->rank() > 4) return false;
    for (int d = 0; d + 1 < t->rank(); ++d) {
      if (t->dim(d) != 1) return false;
    }
    return true;
  }

  void fold_bias(CompiledNode& n) {
    const auto& in = original_[index_of(n)];
    if (in.size() != 2) return;
    for (int side = 0; side < 2; ++side) {
      const Port& value = in[static_cast<size_t>(side)];
      const Tensor* bias = constant(in[static_cast<size_t>(1 - side)]);
      if (!is_channel_vector(bias) || !absorbable(value)) continue;
      if (auto fused = conv_with_epilogue(*node(value).impl, bias, -kInf, kInf)) {
        n.impl = std::move(fused);
        n.inputs = node(value).inputs;
        return;
      }
    }
  }

  void fold_clamp(CompiledNode& n, float hi) {
    const auto& in = original_[index_of(n)];
    if (in.size() != 1 || !absorbable(in[0])) return;
    const CompiledNode& src = node(in[0]);
    auto fused = conv_with_epilogue(*src.impl, nullptr, 0.0f, hi);
    if (!fused) fused = binary_with_clamp(*src.impl, 0.0f, hi);
    if (!fused) fused = concat_with_clamp(*src.impl, 0.0f, hi);
    if (!fused) return;
    n.impl = std::move(fused);
    n.inputs = src.inputs;
  }

  // Add(conv, y) of two computed values, either first: the convolution adds y as it stores its
  // outputs, and the Add's node reads the convolution's operands and then y.
  void fold_into_conv(CompiledNode& n) {
    for (int side = 0; side < 2; ++side) {
      const Port conv = n.inputs[static_cast<size_t>(side)];
      const Port other = n.inputs[static_cast<size_t>(1 - side)];
      if (!absorbable(conv) || constant(other)) continue;
      auto fused = conv_then_add(*node(conv).impl, n.impl, side == 0);
      if (!fused) continue;
      n.impl = std::move(fused);
      n.inputs = node(conv).inputs;
      n.inputs.push_back(other);
      return;
    }
  }

  // Mul(Mul(x, c), Relu6(Add(x, k))), operands in either order, c and k scalar constants.
  void fold_hard_swish(CompiledNode& n, int self) {
    const auto& in = original_[static_cast<size_t>(self)];
    if (in.size() != 2) return;
    for (int side = 0; side < 2; ++side) {
      const Port& scaled = in[static_cast<size_t>(side)];
      const Port& clamped = in[static_cast<size_t>(1 - side)];
      if (!absorbable(scaled) || !absorbable(clamped)) continue;
      if (node(scaled).op != "Mul" || node(clamped).op != "Relu6") continue;
      const auto& relu_in = original_[static_cast<size_t>(clamped.node)];
      if (relu_in.size() != 1 || !absorbable(relu_in[0])) continue;
      const std::string& add_op = node(relu_in[0]).op;
      if (add_op != "Add" && add_op != "AddV2") continue;
      Port x_scaled, x_shifted;
      const Tensor *c = nullptr, *k = nullptr;
      if (!split_scalar(scaled, x_scaled, c) || !split_scalar(relu_in[0], x_shifted, k)) continue;
      if (x_scaled.node != x_shifted.node || x_scaled.index != x_shifted.index) continue;
      // Read by the two ops the hard-swish takes in and nothing else, a convolution on our own
      // kernel applies it as it stores its outputs.
      if (x_scaled.index == 0 && readers_[static_cast<size_t>(x_scaled.node)] == 2 &&
          !read_outside_.count(x_scaled.node) && node(x_scaled).impl) {
        if (auto fused = conv_then_hard_swish(*node(x_scaled).impl, c->f[0], k->f[0])) {
          n.impl = std::move(fused);
          n.inputs = node(x_scaled).inputs;
          return;
        }
      }
      n.impl = make_hard_swish(n.name, c->f[0], k->f[0]);
      n.inputs = {x_scaled};
      return;
    }
  }

  // For a binary node of one computed operand and one scalar constant: which is which.
  bool split_scalar(const Port& p, Port& value, const Tensor*& scalar) {
    const auto& in = original_[static_cast<size_t>(p.node)];
    if (in.size() != 2) return false;
    for (int side = 0; side < 2; ++side) {
      const Tensor* s = constant(in[static_cast<size_t>(side)]);
      const Port& other = in[static_cast<size_t>(1 - side)];
      if (is_scalar(s) && !constant(other)) {
        value = other;
        scalar = s;
        return true;
      }
    }
    return false;
  }

  size_t index_of(const CompiledNode& n) const { return static_cast<size_t>(&n - g_.nodes.data()); }

  // Readers after their operands, whatever order the file lists nodes in.
  std::vector<int> topological_order() const {
    const size_t count = g_.nodes.size();
    std::vector<int> pending(count, 0);
    std::vector<std::vector<int>> readers(count);
    for (size_t k = 0; k < count; ++k) {
      for (const Port& p : original_[k]) {
        ++pending[k];
        readers[static_cast<size_t>(p.node)].push_back(static_cast<int>(k));
      }
    }
    std::vector<int> order;
    for (size_t k = 0; k < count; ++k) {
      if (!pending[k]) order.push_back(static_cast<int>(k));
    }
    for (size_t next = 0; next < order.size(); ++next) {
      for (int r : readers[static_cast<size_t>(order[next])]) {
        if (--pending[static_cast<size_t>(r)] == 0) order.push_back(r);
      }
    }
    return order;  // nodes on a cycle are left out, and so never fused; running reports them
  }

  Graph& g_;
  std::vector<std::vector<Port>> original_;
  std::vector<int> readers_;
  std::set<int> read_outside_;
};

}  // namespace

void fuse_ops(Graph& graph, const std::vector<std::string>& outputs) {
  Fuser(graph, outputs).run();
}

}  // namespace trevane::scene::nn
