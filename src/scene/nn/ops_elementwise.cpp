// Per-element arithmetic with NumPy broadcasting (Add, Sub, Mul, AddN) and the activations. The
// broadcast walks the output with the innermost dimension as a strided inner loop, so the common
// cases (same shape, a scalar, a per-channel vector, a [N,1,1,C] squeeze-excite scale) stay
// contiguous and vectorisable.
#include <algorithm>
#include <cmath>

#include "scene/nn/ops.hpp"

namespace trevane::scene::nn {

namespace {

enum class Binary { add, sub, mul };

Shape broadcast_shape(const std::string& node, const Shape& a, const Shape& b) {
  const size_t rank = std::max(a.size(), b.size());
  Shape out(rank, 1);
  for (size_t k = 0; k < rank; ++k) {
    const int64_t da = k + a.size() >= rank ? a[k + a.size() - rank] : 1;
    const int64_t db = k + b.size() >= rank ? b[k + b.size() - rank] : 1;
    if (da != db && da != 1 && db != 1) {
      throw ModelError("node '" + node + "': shapes " + to_string(a) + " and " + to_string(b) +
                       " do not broadcast");
    }
    out[k] = da == 1 ? db : da;
  }
  return out;
}

// Strides of `s` seen through the broadcast output shape: 0 along broadcast dimensions.
std::vector<int64_t> broadcast_strides(const Shape& s, const Shape& out) {
  std::vector<int64_t> strides(out.size(), 0);
  int64_t step = 1;
  for (size_t k = s.size(); k-- > 0;) {
    const size_t o = k + out.size() - s.size();
    strides[o] = s[k] == 1 ? 0 : step;
    step *= s[k];
  }
  return strides;
}

template <typename T, typename F>
void broadcast_apply(const std::vector<T>& a, const Shape& sa, const std::vector<T>& b,
                     const Shape& sb, std::vector<T>& out, const Shape& so, F f) {
  if (sa == sb) {
    for (size_t k = 0; k < out.size(); ++k) out[k] = f(a[k], b[k]);
    return;
  }
  const auto ta = broadcast_strides(sa, so), tb = broadcast_strides(sb, so);
  const size_t rank = so.size();
  const int64_t inner = rank ? so[rank - 1] : 1;
  const int64_t ia = rank ? ta[rank - 1] : 0, ib = rank ? tb[rank - 1] : 0;
  const int64_t rows = inner ? element_count(so) / inner : 0;
  std::vector<int64_t> idx(rank, 0);
  int64_t oa = 0, ob = 0;
  for (int64_t r = 0; r < rows; ++r) {
    T* dst = out.data() + r * inner;
    const T* pa = a.data() + oa;
    const T* pb = b.data() + ob;
    for (int64_t k = 0; k < inner; ++k) dst[k] = f(pa[k * ia], pb[k * ib]);
    // Odometer over the outer dimensions, keeping both operand offsets incremental.
    for (size_t d = rank - 1; d-- > 0;) {
      ++idx[d];
      oa += ta[d];
      ob += tb[d];
      if (idx[d] < so[d]) break;
      oa -= ta[d] * so[d];
      ob -= tb[d] * so[d];
      idx[d] = 0;
    }
  }
}

class BinaryOp final : public Op {
 public:
  BinaryOp(std::string name, Binary kind) : name_(std::move(name)), kind_(kind) {}

  std::vector<Tensor> run(const std::vector<const Tensor*>& in, Workspace&) const override {
    const Tensor& a = *in[0];
    const Tensor& b = *in[1];
    if (a.dtype != b.dtype) throw ModelError("node '" + name_ + "': operand types differ");
    const Shape so = broadcast_shape(name_, a.shape, b.shape);
    Tensor y = Tensor::zeros(so, a.dtype);
    if (a.dtype == DType::float32) {
      apply(a.f, a.shape, b.f, b.shape, y.f, so);
    } else {
      apply(a.i, a.shape, b.i, b.shape, y.i, so);
    }
    return single(std::move(y));
  }

 private:
  template <typename T>
  void apply(const std::vector<T>& a, const Shape& sa, const std::vector<T>& b, const Shape& sb,
             std::vector<T>& y, const Shape& so) const {
    switch (kind_) {
      case Binary::add:
        broadcast_apply(a, sa, b, sb, y, so, [](T u, T v) { return u + v; });
        break;
      case Binary::sub:
        broadcast_apply(a, sa, b, sb, y, so, [](T u, T v) { return u - v; });
        break;
      case Binary::mul:
        broadcast_apply(a, sa, b, sb, y, so, [](T u, T v) { return u * v; });
        break;
    }
  }

  std::string name_;
  Binary kind_;
};

class AddNOp final : public Op {
 public:
  explicit AddNOp(std::string name) : name_(std::move(name)) {}

  std::vector<Tensor> run(const std::vector<const Tensor*>& in, Workspace&) const override {
    if (in[0]->dtype != DType::float32) throw ModelError("node '" + name_ + "' needs float32");
    Tensor y = Tensor::zeros(in[0]->shape);
    std::copy(in[0]->f.begin(), in[0]->f.end(), y.f.begin());
    for (size_t k = 1; k < in.size(); ++k) {
      if (in[k]->shape != y.shape || in[k]->dtype != DType::float32) {
        throw ModelError("node '" + name_ + "': AddN operands must share one float shape");
      }
      for (size_t e = 0; e < y.f.size(); ++e) y.f[e] += in[k]->f[e];
    }
    return single(std::move(y));
  }

 private:
  std::string name_;
};

enum class Unary { relu, relu6, sigmoid };

class UnaryOp final : public Op {
 public:
  UnaryOp(std::string name, Unary kind) : name_(std::move(name)), kind_(kind) {}

  std::vector<Tensor> run(const std::vector<const Tensor*>& in, Workspace&) const override {
    const Tensor& x = *in[0];
    if (x.dtype != DType::float32) throw ModelError("node '" + name_ + "' needs float32");
    Tensor y = Tensor::zeros(x.shape);
    const float* s = x.f.data();
    float* d = y.f.data();
    const size_t n = x.f.size();
    switch (kind_) {
      case Unary::relu:
        for (size_t k = 0; k < n; ++k) d[k] = std::max(s[k], 0.0f);
        break;
      case Unary::relu6:
        for (size_t k = 0; k < n; ++k) d[k] = std::min(std::max(s[k], 0.0f), 6.0f);
        break;
      case Unary::sigmoid:
        for (size_t k = 0; k < n; ++k) d[k] = 1.0f / (1.0f + std::exp(-s[k]));
        break;
    }
    return single(std::move(y));
  }

 private:
  std::string name_;
  Unary kind_;
};

}  // namespace

std::unique_ptr<const Op> compile_elementwise(const OpContext& ctx) {
  const size_t needed = ctx.op == "AddN"                                      ? 1
                        : ctx.op.rfind("Relu", 0) == 0 || ctx.op == "Sigmoid" ? 1
                                                                              : 2;
  if (ctx.input_count < needed) throw ModelError("node '" + ctx.name + "' lacks operands");
  if (ctx.op == "Add" || ctx.op == "AddV2")
    return std::make_unique<BinaryOp>(ctx.name, Binary::add);
  if (ctx.op == "Sub") return std::make_unique<BinaryOp>(ctx.name, Binary::sub);
  if (ctx.op == "Mul") return std::make_unique<BinaryOp>(ctx.name, Binary::mul);
  if (ctx.op == "AddN") return std::make_unique<AddNOp>(ctx.name);
  if (ctx.op == "Relu") return std::make_unique<UnaryOp>(ctx.name, Unary::relu);
  if (ctx.op == "Relu6") return std::make_unique<UnaryOp>(ctx.name, Unary::relu6);
  return std::make_unique<UnaryOp>(ctx.name, Unary::sigmoid);
}

}  // namespace trevane::scene::nn
