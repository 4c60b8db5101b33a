// Ops that move values without arithmetic: reshaping, concatenation, padding, unpacking and the
// float/int32 cast at the entrance of integer-input graphs. They work on either dtype.
#include <algorithm>
#include <cmath>
#include <limits>

#include "scene/nn/ops.hpp"

namespace trevane::scene::nn {

namespace {

// A copy under a new shape, keeping the read slack the convolution kernels rely on.
Tensor with_shape(const Tensor& x, Shape shape) {
  Tensor y;
  y.dtype = x.dtype;
  y.shape = std::move(shape);
  // Reserving first gives the buffer its full capacity, so the assign below fits without
  // reallocating and the slack past the last element survives. Assigning alone could leave a
  // buffer with no room beyond the values.
  y.f.reserve(x.f.size() + kReadSlack);
  y.f.assign(x.f.begin(), x.f.end());
  y.i = x.i;
  return y;
}

// Copies `count` elements between tensors of one dtype.
void copy_elements(const Tensor& src, int64_t from, Tensor& dst, int64_t to, int64_t count) {
  // Offsets and count are in elements, not bytes, and nothing is bounds-checked: dst must already
  // have its final size. The dtype of src alone picks the vector, so dst must share it.
  if (src.dtype == DType::float32) {
    std::copy_n(src.f.begin() + from, count, dst.f.begin() + to);
  } else {
    std::copy_n(src.i.begin() + from, count, dst.i.begin() + to);
  }
}

// Widens an int32 operand to int64, the type that shapes and axes use here. The node name serves
// only the error message.
std::vector<int64_t> int_values(const std::string& name, const Tensor& t) {
  if (t.dtype != DType::int32) throw ModelError("node '" + name + "' needs int32 operands");
  return {t.i.begin(), t.i.end()};
}

// Maps an axis in [-rank, rank) to [0, rank) and throws on anything else. With rank 4, -1 becomes
// 3, while 4 and -5 are rejected; rank 0 has no valid axis.
int normalise_axis(const std::string& name, int64_t axis, int rank) {
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) throw ModelError("node '" + name + "': axis out of range");
  return static_cast<int>(a);
}

// Multiplies the dimensions in the half-open range [from, to). An empty range gives 1, so the
// outer count is right for axis 0 and the inner count for the last axis.
int64_t product(const Shape& s, size_t from, size_t to) {
  int64_t n = 1;
  for (size_t k = from; k < to; ++k) n *= s[k];
  return n;
}

// One class serves all the shape ops and picks its behaviour by comparing the op string at run
// time. The fields are public because compile_shape_op and concat_with_clamp fill them in after
// construction.
class ShapeOp final : public Op {
 public:
  std::string name, op;
  DType cast_to = DType::float32;
  // Empty means that every dimension of size 1 is dropped.
  std::vector<int64_t> squeeze_dims;
  // May be negative; it is resolved against the input's rank at run time.
  int64_t unpack_axis = 0;
  // A Relu or Relu6 absorbed by a concatenation (fuse.cpp).
  bool clamped = false;
  float lo = -std::numeric_limits<float>::infinity();
  float hi = std::numeric_limits<float>::infinity();

  std::vector<Tensor> run(const std::vector<const Tensor*>& in, Workspace& ws) const override {
    const Tensor& x = *in[0];
    // A shape here means the values stay in the same order, so a relabelled copy is enough. The
    // branches below therefore see only a Cast that changes the dtype, and an Unpack whose axis
    // length is not 1.
    if (auto shape = same_values_as(in)) return single(with_shape(x, std::move(*shape)));
    if (op == "Cast") return single(cast(x));
    if (op == "Pad") return single(pad(x, *in[1], ws));
    if (op == "ConcatV2") return single(concat(in, ws));
    return unpack(x);
  }

  std::optional<Shape> same_values_as(const std::vector<const Tensor*>& in) const override {
    const Tensor& x = *in[0];
    if (op == "Identity" || (op == "Cast" && x.dtype == cast_to)) return x.shape;
    if (op == "Reshape") return reshape(x, *in[1]);
    if (op == "ExpandDims") return expand_dims(x, *in[1]);
    if (op == "Squeeze") return squeeze(x);
    if (op == "Unpack") {
      const auto axis = static_cast<size_t>(normalise_axis(name, unpack_axis, x.rank()));
      // Unpacking an axis of length 1 yields one tensor with the input's values in order, so only
      // the axis goes. Other lengths need unpack().
      if (x.shape[axis] != 1) return std::nullopt;
      Shape shape(x.shape);
      shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
      return shape;
    }
    return std::nullopt;
  }

 private:
  Shape reshape(const Tensor& x, const Tensor& operand) const {
    Shape shape = int_values(name, operand);
    int64_t known = 1;
    int free_axis = -1;
    for (size_t k = 0; k < shape.size(); ++k) {
      // The first -1 becomes the free axis; a second one falls through to the next branch and
      // throws, as other negative sizes do.
      if (shape[k] == -1 && free_axis < 0) {
        free_axis = static_cast<int>(k);
      } else if (shape[k] < 0) {
        throw ModelError("node '" + name + "': bad target shape " + to_string(shape));
      } else {
        known *= shape[k];
      }
    }
    // For 24 elements and target [2, -1, 3], known is 6 and the free axis becomes 4. The division
    // may round down: [-1, 5] gives 4, and the count check below then rejects 20 against 24.
    if (free_axis >= 0 && known > 0) shape[static_cast<size_t>(free_axis)] = x.size() / known;
    if (element_count(shape) != x.size()) {
      throw ModelError("node '" + name + "': cannot reshape " + to_string(x.shape) + " to " +
                       to_string(shape));
    }
    return shape;
  }

  Shape expand_dims(const Tensor& x, const Tensor& dim) const {
    const auto d = int_values(name, dim);
    if (d.size() != 1) throw ModelError("node '" + name + "': one dimension expected");
    // The result has one more dimension than x, so the axis is resolved against rank + 1: for a
    // rank 3 input, -1 becomes 3 and appends the new dimension at the end.
    const int axis = normalise_axis(name, d[0], x.rank() + 1);
    Shape shape(x.shape);
    shape.insert(shape.begin() + axis, 1);
    return shape;
  }

  Shape squeeze(const Tensor& x) const {
    // Dimensions are marked first and removed together, so each listed axis refers to the original
    // shape and a repeated one does no harm. [1, 7, 1, 3] becomes [7, 3] with no list and [7, 1,
    // 3] with the list [0].
    std::vector<bool> drop(x.shape.size(), false);
    if (squeeze_dims.empty()) {
      for (size_t k = 0; k < x.shape.size(); ++k) drop[k] = x.shape[k] == 1;
    }
    for (int64_t d : squeeze_dims) {
      const auto axis = static_cast<size_t>(normalise_axis(name, d, x.rank()));
      if (x.shape[axis] != 1) {
        throw ModelError("node '" + name + "': cannot squeeze dimension of size " +
                         std::to_string(x.shape[axis]));
      }
      drop[axis] = true;
    }
    Shape shape;
    for (size_t k = 0; k < x.shape.size(); ++k) {
      if (!drop[k]) shape.push_back(x.shape[k]);
    }
    return shape;
  }

  // Reads the vector of the opposite dtype from cast_to, which holds because run() has already
  // handled a cast to the same dtype.
  Tensor cast(const Tensor& x) const {
    Tensor y = Tensor::zeros(x.shape, cast_to);
    if (cast_to == DType::float32) {
      std::transform(x.i.begin(), x.i.end(), y.f.begin(),
                     [](int32_t v) { return static_cast<float>(v); });
    } else {
      // TensorFlow truncates toward zero.
      std::transform(x.f.begin(), x.f.end(), y.i.begin(),
                     [](float v) { return static_cast<int32_t>(std::trunc(v)); });
    }
    return y;
  }

  // Float results come from the workspace's buffers: these are the head's widest tensors.
  static Tensor allocate(const Shape& shape, DType dtype, Workspace& ws) {
    // Workspace buffers arrive with unset contents, so a caller has to write every float element;
    // int32 tensors start at zero.
    return dtype == DType::float32 ? ws.uninitialised(shape) : Tensor::zeros(shape, dtype);
  }

  Tensor pad(const Tensor& x, const Tensor& operand, Workspace& ws) const {
    const auto p = int_values(name, operand);
    const size_t rank = x.shape.size();
    // The paddings are read flat, as a before and after pair per dimension: p[2k] and p[2k + 1].
    if (p.size() != rank * 2 || rank == 0) {
      throw ModelError("node '" + name + "': paddings do not match rank " + std::to_string(rank));
    }
    Shape shape(x.shape);
    for (size_t k = 0; k < rank; ++k) {
      if (p[2 * k] < 0 || p[2 * k + 1] < 0) throw ModelError("node '" + name + "': negative pad");
      shape[k] += p[2 * k] + p[2 * k + 1];
    }
    Tensor y = allocate(shape, x.dtype, ws);
    // The copy loop writes only the interior, so the border of a float buffer must be zeroed here.
    std::fill(y.f.begin(), y.f.end(), 0.0f);
    const int64_t inner = x.shape[rank - 1];
    // A zero-length innermost dimension would divide by zero; with no rows the output stays all
    // zeros.
    const int64_t rows = inner ? x.size() / inner : 0;
    std::vector<int64_t> idx(rank, 0);
    for (int64_t r = 0; r < rows; ++r) {
      int64_t o = 0;
      // Builds the row's flat offset in y, one dimension at a time. With x [2, 3] and paddings {1,
      // 0, 2, 1}, y is [3, 6], and row 1 starts at (1 + 1) * 6 + 2 = 14.
      for (size_t k = 0; k < rank; ++k) o = o * shape[k] + idx[k] + p[2 * k];
      copy_elements(x, r * inner, y, o, inner);
      // Steps the outer indices like an odometer, last one fastest. The innermost index stays 0
      // because whole rows are copied; for rank 1 the loop does not run.
      for (size_t d = rank - 1; d-- > 0;) {
        if (++idx[d] < x.shape[d]) break;
        idx[d] = 0;
      }
    }
    return y;
  }

  Tensor concat(const std::vector<const Tensor*>& in, Workspace& ws) const {
    // The last operand holds the axis and the ones before it are the data, hence the k + 1 <
    // in.size() bounds below.
    const auto axis_values = int_values(name, *in.back());
    if (axis_values.size() != 1) throw ModelError("node '" + name + "': one axis expected");
    const Tensor& first = *in[0];
    const auto axis = static_cast<size_t>(normalise_axis(name, axis_values[0], first.rank()));
    Shape shape(first.shape);
    // Starts from zero because the loop adds the axis length of every data operand, the first
    // included.
    shape[axis] = 0;
    for (size_t k = 0; k + 1 < in.size(); ++k) {
      const Tensor& t = *in[k];
      bool fits = t.rank() == first.rank() && t.dtype == first.dtype;
      for (size_t d = 0; fits && d < shape.size(); ++d) fits = d == axis || t.shape[d] == shape[d];
      if (!fits) throw ModelError("node '" + name + "': operands do not concatenate");
      shape[axis] += t.shape[axis];
    }
    // The clamping loop reads and writes the float vectors directly, so it cannot serve int32
    // data.
    if (clamped && first.dtype != DType::float32)
      throw ModelError("node '" + name + "' needs float32");
    Tensor y = allocate(shape, first.dtype, ws);
    const int64_t outer = product(shape, 0, axis);
    int64_t o = 0;
    // Each outer step appends one chunk from every operand in turn, which fills y from start to
    // end without gaps. Joining [2, 3] and [2, 1] on axis 1 gives chunks of 3 and 1, written at
    // offsets 0, 3, 4 and 7.
    for (int64_t r = 0; r < outer; ++r) {
      for (size_t k = 0; k + 1 < in.size(); ++k) {
        const Tensor& t = *in[k];
        const int64_t chunk = product(t.shape, axis, t.shape.size());
        if (clamped) {
          const float* s = t.f.data() + r * chunk;
          float* d = y.f.data() + o;
#pragma omp simd
          for (int64_t e = 0; e < chunk; ++e) d[e] = std::min(std::max(s[e], lo), hi);
        } else {
          copy_elements(t, r * chunk, y, o, chunk);
        }
        o += chunk;
      }
    }
    return y;
  }

  std::vector<Tensor> unpack(const Tensor& x) const {
    const auto axis = static_cast<size_t>(normalise_axis(name, unpack_axis, x.rank()));
    const int64_t count = x.shape[axis];
    const int64_t outer = product(x.shape, 0, axis);
    const int64_t inner = product(x.shape, axis + 1, x.shape.size());
    Shape shape(x.shape);
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
    std::vector<Tensor> out;
    for (int64_t k = 0; k < count; ++k) {
      Tensor y = Tensor::zeros(shape, x.dtype);
      for (int64_t r = 0; r < outer; ++r) {
        // Picks slice k out of each outer block. For x [2, 3, 4] and axis 1, slice 2 of block 1
        // starts at (1 * 3 + 2) * 4 = 20 and lands at offset 4 of its output.
        copy_elements(x, (r * count + k) * inner, y, r * inner, inner);
      }
      out.push_back(std::move(y));
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<const Op> concat_with_clamp(const Op& op, float lo, float hi) {
  const auto* shape_op = dynamic_cast<const ShapeOp*>(&op);
  // Null tells the caller that this op cannot absorb a clamp.
  if (!shape_op || shape_op->op != "ConcatV2") return nullptr;
  // The clamp goes on a copy, leaving the given op unchanged. Bounds are intersected with those
  // already there, so [0, 6] on top of [0, infinity) gives [0, 6].
  auto fused = std::make_unique<ShapeOp>(*shape_op);
  fused->clamped = true;
  fused->lo = std::max(fused->lo, lo);
  fused->hi = std::min(fused->hi, hi);
  return fused;
}

std::unique_ptr<const Op> compile_shape_op(const OpContext& ctx) {
  const bool binary =
      ctx.op == "Reshape" || ctx.op == "ExpandDims" || ctx.op == "Pad" || ctx.op == "ConcatV2";
  // run() indexes in[1] unchecked for these four ops, so the count is tested here. For ConcatV2,
  // two inputs mean one data tensor and the axis.
  if (ctx.input_count < (binary ? 2u : 1u)) {
    throw ModelError("node '" + ctx.name + "' lacks operands");
  }
  auto op = std::make_unique<ShapeOp>();
  op->name = ctx.name;
  op->op = ctx.op;
  // Attributes are read only for the op that uses them; otherwise the fields keep their defaults.
  if (ctx.op == "Cast") op->cast_to = attr_dtype(ctx.attr, "DstT", DType::float32);
  if (ctx.op == "Squeeze") op->squeeze_dims = attr_ints(ctx.attr, "squeeze_dims");
  if (ctx.op == "Unpack") op->unpack_axis = attr_int(ctx.attr, "axis", 0);
  return op;
}

}  // namespace trevane::scene::nn
