// Per-element arithmetic with NumPy broadcasting (Add, Sub, Mul, AddN) and the activations. The
// broadcast walks the output with the innermost dimension as a strided inner loop, so the common
// cases (same shape, a scalar, a per-channel vector, a [N,1,1,C] squeeze-excite scale) stay
// contiguous and vectorisable.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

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

// The inner loop is specialised on its strides, so that the shapes graphs really use (both
// contiguous, or one side a scalar along the row) compile to plain vector loops.
template <typename T, typename F>
void apply_row(T* dst, const T* pa, int64_t ia, const T* pb, int64_t ib, int64_t count, F f) {
  if (ia == 1 && ib == 1) {
#pragma omp simd
    for (int64_t k = 0; k < count; ++k) dst[k] = f(pa[k], pb[k]);
  } else if (ia == 1 && ib == 0) {
    const T v = *pb;
#pragma omp simd
    for (int64_t k = 0; k < count; ++k) dst[k] = f(pa[k], v);
  } else if (ia == 0 && ib == 1) {
    const T u = *pa;
#pragma omp simd
    for (int64_t k = 0; k < count; ++k) dst[k] = f(u, pb[k]);
  } else {
    for (int64_t k = 0; k < count; ++k) dst[k] = f(pa[k * ia], pb[k * ib]);
  }
}

// Whether `s`, broadcast to `so`, is one row of the innermost dimension repeated.
bool one_inner_row(const Shape& s, const Shape& so) {
  if (s.empty() || so.empty() || s.back() != so.back()) return false;
  for (size_t k = 0; k + 1 < s.size(); ++k)
    if (s[k] != 1) return false;
  return true;
}

// A full operand against one row of a few values repeated (a per-channel scale or offset of a
// picture's three channels): the row is laid out several times over, so that each step of the
// loop covers many values rather than the row's few. Each value is the same operation on the same
// two operands.
template <typename T, typename F>
void apply_repeated_row(T* dst, const T* full, const T* row, int64_t inner, int64_t total,
                        bool row_first, F f) {
  const int64_t copies = std::max<int64_t>(1, 256 / inner), span = copies * inner;
  std::vector<T> repeated(static_cast<size_t>(span));
  for (int64_t k = 0; k < span; ++k) repeated[static_cast<size_t>(k)] = row[k % inner];
  for (int64_t at = 0; at < total; at += span) {
    const int64_t count = std::min(span, total - at);
    if (row_first) {
      apply_row(dst + at, repeated.data(), 1, full + at, 1, count, f);
    } else {
      apply_row(dst + at, full + at, 1, repeated.data(), 1, count, f);
    }
  }
}

template <typename VA, typename VO, typename F>
void broadcast_apply(const VA& a, const Shape& sa, const VA& b, const Shape& sb, VO& out,
                     const Shape& so, F f) {
  using T = typename VO::value_type;
  const auto total = static_cast<int64_t>(out.size());
  if (sa == sb) return apply_row(out.data(), a.data(), 1, b.data(), 1, total, f);
  if (b.size() == 1) return apply_row(out.data(), a.data(), 1, b.data(), 0, total, f);
  if (a.size() == 1) return apply_row(out.data(), a.data(), 0, b.data(), 1, total, f);
  // Only a short row gains: a long one already makes long steps below.
  constexpr int64_t kShortRow = 64;
  if (sa == so && so.back() > 0 && so.back() < kShortRow && one_inner_row(sb, so))
    return apply_repeated_row(out.data(), a.data(), b.data(), so.back(), total, false, f);
  if (sb == so && so.back() > 0 && so.back() < kShortRow && one_inner_row(sa, so))
    return apply_repeated_row(out.data(), b.data(), a.data(), so.back(), total, true, f);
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
    apply_row(dst, pa, ia, pb, ib, inner, f);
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

  std::vector<Tensor> run(const std::vector<const Tensor*>& in, Workspace& ws) const override {
    const Tensor& a = *in[0];
    const Tensor& b = *in[1];
    if (a.dtype != b.dtype) throw ModelError("node '" + name_ + "': operand types differ");
    const Shape so = broadcast_shape(name_, a.shape, b.shape);
    if (a.dtype == DType::float32) {
      Tensor y = ws.uninitialised(so);
      if (clamped_) {
        apply_clamped(a, b, y, so);
      } else {
        apply(a.f, a.shape, b.f, b.shape, y.f, so);
      }
      return single(std::move(y));
    }
    if (clamped_) throw ModelError("node '" + name_ + "' needs float32");
    Tensor y = Tensor::zeros(so, a.dtype);
    apply(a.i, a.shape, b.i, b.shape, y.i, so);
    return single(std::move(y));
  }

  std::optional<std::pair<float, float>> add_clamp() const {
    if (kind_ != Binary::add) return std::nullopt;
    return std::pair{lo_, hi_};
  }

  std::unique_ptr<const Op> with_clamp(float lo, float hi) const {
    auto op = std::make_unique<BinaryOp>(*this);
    op->lo_ = std::max(lo_, lo);
    op->hi_ = std::min(hi_, hi);
    op->clamped_ = true;
    return op;
  }

 private:
  template <typename V>
  void apply(const V& a, const Shape& sa, const V& b, const Shape& sb, V& y,
             const Shape& so) const {
    using T = typename V::value_type;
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

  // The clamp is the Relu or Relu6 that followed the op in the graph, with the same min/max order.
  void apply_clamped(const Tensor& a, const Tensor& b, Tensor& y, const Shape& so) const {
    const float lo = lo_, hi = hi_;
    switch (kind_) {
      case Binary::add:
        broadcast_apply(a.f, a.shape, b.f, b.shape, y.f, so,
                        [=](float u, float v) { return std::min(std::max(u + v, lo), hi); });
        break;
      case Binary::sub:
        broadcast_apply(a.f, a.shape, b.f, b.shape, y.f, so,
                        [=](float u, float v) { return std::min(std::max(u - v, lo), hi); });
        break;
      case Binary::mul:
        broadcast_apply(a.f, a.shape, b.f, b.shape, y.f, so,
                        [=](float u, float v) { return std::min(std::max(u * v, lo), hi); });
        break;
    }
  }

  std::string name_;
  Binary kind_;
  bool clamped_ = false;
  float lo_ = -std::numeric_limits<float>::infinity();
  float hi_ = std::numeric_limits<float>::infinity();
};

class AddNOp final : public Op {
 public:
  explicit AddNOp(std::string name) : name_(std::move(name)) {}

  std::vector<Tensor> run(const std::vector<const Tensor*>& in, Workspace& ws) const override {
    if (in[0]->dtype != DType::float32) throw ModelError("node '" + name_ + "' needs float32");
    Tensor y = ws.uninitialised(in[0]->shape);
    std::copy(in[0]->f.begin(), in[0]->f.end(), y.f.begin());
    for (size_t k = 1; k < in.size(); ++k) {
      if (in[k]->shape != y.shape || in[k]->dtype != DType::float32) {
        throw ModelError("node '" + name_ + "': AddN operands must share one float shape");
      }
      float* d = y.f.data();
      const float* s = in[k]->f.data();
#pragma omp simd
      for (size_t e = 0; e < y.f.size(); ++e) d[e] += s[e];
    }
    return single(std::move(y));
  }

 private:
  std::string name_;
};

// e^x in a form the compiler vectorises, within a relative 2.6e-7 (about 2 ulp) of e^x for x in
// [-87.3, 88.3], the range where 2^n stays a normal float (a sigmoid built on it: 2.8e-7, against
// 1.5e-7 with glibc's expf): x = n ln 2 + r with |r| <= ln 2 / 2, a degree-6 Taylor
// polynomial for e^r (truncation under 0.7 ulp) and 2^n put straight into the exponent bits.
// Beyond ln(FLT_MAX) it is infinite, as expf is; between the ends of the range and there it
// stays at the end's value (e^88.3 instead of up to e^88.72, about 1e-38 instead of less), which
// leaves a sigmoid within 1e-38 of its value.
inline float exp_of(float x) {
  const bool overflows = x > 88.7228f;
  x = std::min(std::max(x, -87.3f), 88.3f);
  const float rounder = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  const float n = (x * 1.44269504f + rounder) - rounder;
  // ln 2 in two parts, the first with enough trailing zeros that n times it is exact.
  const float r = (x - n * 0.693145752f) - n * 1.42860677e-6f;
  float p = 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const float scale = std::bit_cast<float>((static_cast<int32_t>(n) + 127) << 23);
  return overflows ? std::numeric_limits<float>::infinity() : p * scale;
}

enum class Unary { relu, relu6, sigmoid };

// A loop of its own for each activation: written out under the switch, GCC saw the switch's
// branches as control flow in the loops and left all three scalar.
template <typename F>
void each_value(const float* __restrict s, float* __restrict d, size_t n, F f) {
#pragma omp simd
  for (size_t k = 0; k < n; ++k) d[k] = f(s[k]);
}

class UnaryOp final : public Op {
 public:
  UnaryOp(std::string name, Unary kind) : name_(std::move(name)), kind_(kind) {}

  std::vector<Tensor> run(const std::vector<const Tensor*>& in, Workspace& ws) const override {
    const Tensor& x = *in[0];
    if (x.dtype != DType::float32) throw ModelError("node '" + name_ + "' needs float32");
    Tensor y = ws.uninitialised(x.shape);
    const float* s = x.f.data();
    float* d = y.f.data();
    const size_t n = x.f.size();
    switch (kind_) {
      case Unary::relu:
        each_value(s, d, n, [](float v) { return std::max(v, 0.0f); });
        break;
      case Unary::relu6:
        each_value(s, d, n, [](float v) { return std::min(std::max(v, 0.0f), 6.0f); });
        break;
      case Unary::sigmoid:
        each_value(s, d, n, [](float v) { return 1.0f / (1.0f + exp_of(-v)); });
        break;
    }
    return single(std::move(y));
  }

 private:
  std::string name_;
  Unary kind_;
};

class HardSwishOp final : public Op {
 public:
  HardSwishOp(std::string name, float scale, float shift)
      : name_(std::move(name)), scale_(scale), shift_(shift) {}

  std::vector<Tensor> run(const std::vector<const Tensor*>& in, Workspace& ws) const override {
    const Tensor& x = *in[0];
    if (x.dtype != DType::float32) throw ModelError("node '" + name_ + "' needs float32");
    Tensor y = ws.uninitialised(x.shape);
    const float* s = x.f.data();
    float* d = y.f.data();
    const float c = scale_, k = shift_;
#pragma omp simd
    for (size_t e = 0; e < x.f.size(); ++e) {
      d[e] = (s[e] * c) * std::min(std::max(s[e] + k, 0.0f), 6.0f);
    }
    return single(std::move(y));
  }

 private:
  std::string name_;
  float scale_, shift_;
};

}  // namespace

std::unique_ptr<const Op> binary_with_clamp(const Op& op, float lo, float hi) {
  const auto* binary = dynamic_cast<const BinaryOp*>(&op);
  return binary ? binary->with_clamp(lo, hi) : nullptr;
}

std::optional<std::pair<float, float>> add_clamp(const Op& op) {
  const auto* binary = dynamic_cast<const BinaryOp*>(&op);
  return binary ? binary->add_clamp() : std::nullopt;
}

std::unique_ptr<const Op> make_hard_swish(std::string name, float scale, float shift) {
  return std::make_unique<HardSwishOp>(std::move(name), scale, shift);
}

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
