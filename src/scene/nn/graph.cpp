// Evaluation: from the requested outputs back to the fed inputs, only the nodes needed run, in
// dependency order; each intermediate tensor is released as soon as its last reader has run, so
// peak memory stays near the widest layer rather than the whole network.
#include "scene/nn/graph.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace trevane::scene::nn {

namespace {

bool compatible(const Shape& declared, const Shape& actual) {
  if (declared.empty()) return true;  // the model does not say
  if (declared.size() != actual.size()) return false;
  for (size_t k = 0; k < declared.size(); ++k) {
    if (declared[k] >= 0 && declared[k] != actual[k]) return false;
  }
  return true;
}

// Buffers smaller than this are cheaper to allocate than to look up.
constexpr size_t kMinRecycled = 1024;
// What one workspace may keep (CenterNet at 512 px keeps about 55 MB). Freeing the large
// buffers after each call was tried: with this pool holding the rest, the allocator then had to
// fault fresh pages in for them on every call, which cost more than the pool saved.
constexpr size_t kMaxSpareBytes = size_t{160} << 20;

}  // namespace

Tensor Workspace::uninitialised(Shape shape) {
  const auto n = static_cast<size_t>(element_count(shape));
  Tensor t;
  t.shape = std::move(shape);
  // The smallest spare buffer that holds the values and the slack, and is at most twice what
  // they need: a layer takes one a larger layer gave back, so a run keeps about as many buffers
  // as it has layers alive at once rather than one per size, while none is more than half wasted
  // and a small layer leaves a far larger buffer to the layer that will want it again. Of equal
  // ones, the one given back last, whose lines are the likeliest still in the cache.
  const size_t need = n + kReadSlack;
  auto best = spare_.rend();
  for (auto it = spare_.rbegin(); it != spare_.rend(); ++it) {
    const size_t room = it->capacity();
    if (room >= need && room <= 2 * need && (best == spare_.rend() || room < best->capacity()))
      best = it;
  }
  if (best != spare_.rend()) {
    spare_bytes_ -= best->capacity() * sizeof(float);
    t.f = std::move(*best);
    spare_.erase(std::next(best).base());
  } else {
    t.f.reserve(need);
  }
  t.f.resize(n);  // within the capacity, and without clearing (LineAligned)
  return t;
}

void Workspace::recycle(Tensor& t) {
  const size_t bytes = t.f.capacity() * sizeof(float);
  if (t.dtype != DType::float32 || t.f.size() < kMinRecycled ||
      t.f.capacity() < t.f.size() + kReadSlack || spare_bytes_ + bytes > kMaxSpareBytes) {
    return;
  }
  spare_bytes_ += bytes;
  spare_.push_back(std::move(t.f));
  t.f = {};
}

Port Graph::resolve(const std::string& name) const {
  std::string node = name;
  int index = 0;
  const auto colon = name.rfind(':');
  if (colon != std::string::npos && colon + 1 < name.size() &&
      name.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    node = name.substr(0, colon);
    index = std::stoi(name.substr(colon + 1));
  }
  auto it = by_name.find(node);
  if (it == by_name.end()) {
    throw ModelError(source + ": no node '" + node +
                     "' in the loaded graph (was it named in LoadOptions::outputs?)");
  }
  return {it->second, index};
}

std::unique_ptr<Workspace> Graph::lease() const {
  std::lock_guard lock(pool_mutex_);
  if (pool_.empty()) return std::make_unique<Workspace>();
  auto ws = std::move(pool_.back());
  pool_.pop_back();
  return ws;
}

void Graph::give_back(std::unique_ptr<Workspace> ws) const {
  // A burst of concurrent runs (the preview renders several photos at once) leaves more idle
  // workspaces than the machine can ever use together; each keeps its layers' buffers, so the
  // extra ones are freed rather than kept for good.
  static const size_t kMaxIdle = std::max(1u, std::thread::hardware_concurrency());
  std::lock_guard lock(pool_mutex_);
  if (pool_.size() < kMaxIdle) pool_.push_back(std::move(ws));
}

void Graph::release_idle() const {
  std::vector<std::unique_ptr<Workspace>> idle;
  {
    std::lock_guard lock(pool_mutex_);
    idle.swap(pool_);
  }
}

TensorMap Graph::run(const TensorMap& inputs, const std::vector<std::string>& outputs) const {
  const size_t count = nodes.size();
  std::vector<const Tensor*> fed(count, nullptr);
  for (const auto& [name, tensor] : inputs) {
    const Port p = resolve(name);
    const CompiledNode& n = nodes[static_cast<size_t>(p.node)];
    if (n.is_placeholder() &&
        (tensor.dtype != n.declared_dtype || !compatible(n.declared_shape, tensor.shape))) {
      throw ModelError(source + ": input '" + name + "' must be " + to_string(n.declared_dtype) +
                       " " + to_string(n.declared_shape) + ", got " + to_string(tensor.dtype) +
                       " " + to_string(tensor.shape));
    }
    fed[static_cast<size_t>(p.node)] = &tensor;
  }

  // Post-order walk from the outputs; state 1 marks nodes on the current path to catch cycles.
  std::vector<Port> wanted;
  for (const auto& o : outputs) wanted.push_back(resolve(o));
  std::vector<int> order;
  std::vector<char> state(count, 0);
  std::vector<std::pair<int, size_t>> stack;
  for (const Port& w : wanted) {
    if (state[static_cast<size_t>(w.node)]) continue;
    stack.push_back({w.node, 0});
    state[static_cast<size_t>(w.node)] = 1;
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const CompiledNode& n = nodes[static_cast<size_t>(node)];
      const bool leaf = fed[static_cast<size_t>(node)] || n.constant;
      if (!leaf && next < n.inputs.size()) {
        const int in = n.inputs[next++].node;
        if (state[static_cast<size_t>(in)] == 1) {
          throw ModelError(source + ": the graph has a cycle through '" + n.name + "'");
        }
        if (state[static_cast<size_t>(in)] == 0) {
          state[static_cast<size_t>(in)] = 1;
          stack.push_back({in, 0});
        }
        continue;
      }
      state[static_cast<size_t>(node)] = 2;
      order.push_back(node);
      stack.pop_back();
    }
  }

  std::vector<int> readers(count, 0);
  for (int node : order) {
    if (fed[static_cast<size_t>(node)] || nodes[static_cast<size_t>(node)].constant) continue;
    for (const Port& in : nodes[static_cast<size_t>(node)].inputs)
      ++readers[static_cast<size_t>(in.node)];
  }
  std::vector<bool> keep(count, false);
  for (const Port& w : wanted) keep[static_cast<size_t>(w.node)] = true;

  auto ws = lease();
  struct Return {
    const Graph* g;
    std::unique_ptr<Workspace>& ws;
    ~Return() { g->give_back(std::move(ws)); }
  } give_back_on_exit{this, ws};

  std::vector<std::vector<Tensor>> values(count);
  const auto value_of = [&](const Port& p, const std::string& reader) -> const Tensor* {
    const auto node = static_cast<size_t>(p.node);
    if (fed[node]) return fed[node];
    if (nodes[node].constant) return nodes[node].constant.get();
    if (static_cast<size_t>(p.index) >= values[node].size()) {
      throw ModelError(source + ": node '" + reader + "' reads output " + std::to_string(p.index) +
                       " of '" + nodes[node].name + "', which has none");
    }
    return &values[node][static_cast<size_t>(p.index)];
  };

  for (int node : order) {
    const auto u = static_cast<size_t>(node);
    const CompiledNode& n = nodes[u];
    if (fed[u] || n.constant) continue;
    if (n.is_placeholder()) throw ModelError(source + ": input '" + n.name + "' was not fed");
    std::vector<const Tensor*> in;
    in.reserve(n.inputs.size());
    for (const Port& p : n.inputs) in.push_back(value_of(p, n.name));
    // Values that only change shape, read by nobody after this node, change hands uncopied.
    const auto first = n.inputs.empty() ? count : static_cast<size_t>(n.inputs[0].node);
    std::optional<Shape> shape;
    if (first < count && !fed[first] && !nodes[first].constant && readers[first] == 1 &&
        !keep[first])
      shape = n.impl->same_values_as(in);
    if (shape) {
      Tensor& moved = values[first][static_cast<size_t>(n.inputs[0].index)];
      moved.shape = std::move(*shape);
      values[u] = single(std::move(moved));
    } else {
      values[u] = n.impl->run(in, *ws);
    }
    for (const Port& p : n.inputs) {
      const auto src = static_cast<size_t>(p.node);
      if (--readers[src] == 0 && !keep[src]) {
        for (Tensor& t : values[src]) ws->recycle(t);
        values[src].clear();
      }
    }
  }

  // Computed outputs move into the result, unless the same value is asked for again later.
  TensorMap result;
  for (size_t k = 0; k < outputs.size(); ++k) {
    const Port& w = wanted[k];
    const auto node = static_cast<size_t>(w.node);
    bool again = false;
    for (size_t later = k + 1; later < wanted.size(); ++later) {
      again = again || (wanted[later].node == w.node && wanted[later].index == w.index);
    }
    const Tensor* v = value_of(w, "result");
    if (!again && v != fed[node] && v != nodes[node].constant.get()) {
      result[outputs[k]] = std::move(values[node][static_cast<size_t>(w.index)]);
    } else {
      result[outputs[k]] = *v;
    }
  }
  for (auto& v : values) {
    for (Tensor& t : v) ws->recycle(t);
  }
  return result;
}

}  // namespace trevane::scene::nn
