// Pooling, bilinear resizing and the mean reduction. The pools follow TensorFlow: SAME puts the
// odd pixel of padding at the bottom/right, and AvgPool divides by the number of real pixels
// under the window, never counting padding. ResizeBilinear follows TensorFlow.js's own kernel,
// including its clamping of negative source coordinates under half_pixel_centers.
#include <algorithm>
#include <cmath>
#include <limits>

#include "scene/nn/ops.hpp"

namespace trevane::scene::nn {

namespace {

// Run this before touching dimensions or x.f: PoolOp and ResizeBilinearOp index four axes, and an
// int32 tensor keeps its values in x.i instead.
void require_nhwc(const std::string& name, const Tensor& x) {
  if (x.dtype != DType::float32 || x.rank() != 4) {
    throw ModelError("node '" + name + "' expects a float32 NHWC tensor, got " +
                     to_string(x.shape));
  }
}

// The pooling loops, each in a function of its own with unaliased pointers: written inside the
// op, every store to the output might change the input's values.
void add_into(float* __restrict a, const float* __restrict p, int64_t c) {
#pragma omp simd
  for (int64_t k = 0; k < c; ++k) a[k] += p[k];
}

void max_into(float* __restrict a, const float* __restrict p, int64_t c) {
#pragma omp simd
  for (int64_t k = 0; k < c; ++k) a[k] = std::max(a[k], p[k]);
}

void divide(float* a, float count, int64_t c) {
#pragma omp simd
  for (int64_t k = 0; k < c; ++k) a[k] /= count;
}

class PoolOp final : public Op {
 public:
  std::string name;
  bool average = false;
  bool same = false;
  int64_t kh = 1, kw = 1, sh = 1, sw = 1;

  std::vector<Tensor> run(const std::vector<const Tensor*>& in, Workspace& ws) const override {
    const Tensor& x = *in[0];
    require_nhwc(name, x);
    const int64_t n = x.dim(0), h = x.dim(1), w = x.dim(2), c = x.dim(3);
    Padding1D py, px;
    int64_t oh, ow;
    if (same) {
      py = same_padding(h, kh, sh, 1);
      px = same_padding(w, kw, sw, 1);
      oh = (h + sh - 1) / sh;
      ow = (w + sw - 1) / sw;
    } else {
      oh = (h - kh) / sh + 1;
      ow = (w - kw) / sw + 1;
    }
    if (oh <= 0 || ow <= 0) {
      throw ModelError("node '" + name + "': input " + to_string(x.shape) +
                       " is smaller than the window");
    }
    Tensor y = ws.uninitialised({n, oh, ow, c});
    // Each output pixel's channels are summed (or maxed) where they are stored, tap by tap in the
    // window's order, then divided by the taps inside for an average.
    const float start = average ? 0.0f : -std::numeric_limits<float>::infinity();
    for (int64_t b = 0; b < n; ++b) {
      for (int64_t oy = 0; oy < oh; ++oy) {
        const int64_t y0 = std::max<int64_t>(oy * sh - py.before, 0);
        const int64_t y1 = std::min(oy * sh - py.before + kh, h);
        for (int64_t ox = 0; ox < ow; ++ox) {
          const int64_t x0 = std::max<int64_t>(ox * sw - px.before, 0);
          const int64_t x1 = std::min(ox * sw - px.before + kw, w);
          float* a = &y.f[static_cast<size_t>(((b * oh + oy) * ow + ox) * c)];
          std::fill_n(a, c, start);
          for (int64_t iy = y0; iy < y1; ++iy) {
            for (int64_t ix = x0; ix < x1; ++ix) {
              const float* p = &x.f[static_cast<size_t>(((b * h + iy) * w + ix) * c)];
              if (average) {
                add_into(a, p, c);
              } else {
                max_into(a, p, c);
              }
            }
          }
          if (average) divide(a, static_cast<float>((y1 - y0) * (x1 - x0)), c);
        }
      }
    }
    return single(std::move(y));
  }
};

// Turns each output row and column into two source indices and a blend weight through tap, then
// mixes four source pixels per channel.
class ResizeBilinearOp final : public Op {
 public:
  std::string name;
  bool align_corners = false;
  bool half_pixel_centers = false;

  std::vector<Tensor> run(const std::vector<const Tensor*>& in, Workspace& ws) const override {
    const Tensor& x = *in[0];
    const Tensor& size = *in[1];
    require_nhwc(name, x);
    // The dtype and element count are tested before size.i is indexed. The values are height, then
    // width; zero would make scale divide by zero.
    if (size.dtype != DType::int32 || size.size() != 2 || size.i[0] <= 0 || size.i[1] <= 0) {
      throw ModelError("node '" + name + "': size must be two positive int32 values");
    }
    const int64_t n = x.dim(0), h = x.dim(1), w = x.dim(2), c = x.dim(3);
    const int64_t oh = size.i[0], ow = size.i[1];
    const float scale_y = scale(h, oh), scale_x = scale(w, ow);
    Tensor y = ws.uninitialised({n, oh, ow, c});
    // Column taps are the same for every row: compute them once.
    std::vector<int64_t> left(static_cast<size_t>(ow)), right(static_cast<size_t>(ow));
    std::vector<float> col_frac(static_cast<size_t>(ow));
    for (int64_t ox = 0; ox < ow; ++ox) {
      tap(scale_x, ox, w, left[static_cast<size_t>(ox)], right[static_cast<size_t>(ox)],
          col_frac[static_cast<size_t>(ox)]);
    }
    for (int64_t b = 0; b < n; ++b) {
      for (int64_t oy = 0; oy < oh; ++oy) {
        int64_t top, bottom;
        float row_frac;
        tap(scale_y, oy, h, top, bottom, row_frac);
        const float* rt = &x.f[static_cast<size_t>((b * h + top) * w * c)];
        const float* rb = &x.f[static_cast<size_t>((b * h + bottom) * w * c)];
        float* out = &y.f[static_cast<size_t>((b * oh + oy) * ow * c)];
        for (int64_t ox = 0; ox < ow; ++ox) {
          const auto s = static_cast<size_t>(ox);
          const float* tl = rt + left[s] * c;
          const float* tr = rt + right[s] * c;
          const float* bl = rb + left[s] * c;
          const float* br = rb + right[s] * c;
          const float cf = col_frac[s];
#pragma omp simd
          for (int64_t k = 0; k < c; ++k) {
            // Blends along the upper row, the lower row, then between them. Corners 10, 20 over
            // 30, 40 with both fractions 0.5 give t = 15, u = 35 and 25.
            const float t = tl[k] + (tr[k] - tl[k]) * cf;
            const float u = bl[k] + (br[k] - bl[k]) * cf;
            out[ox * c + k] = t + (u - t) * row_frac;
          }
        }
      }
    }
    return single(std::move(y));
  }

 private:
  // Source pixels per output pixel. With align_corners the end pixels coincide: 3 to 5 pixels
  // gives 2 / 4 = 0.5, so output 4 lands on source 2. A single output pixel takes the plain ratio
  // because out - 1 would be zero.
  float scale(int64_t in, int64_t out) const {
    if (align_corners && out > 1) return static_cast<float>(in - 1) / static_cast<float>(out - 1);
    return static_cast<float>(in) / static_cast<float>(out);
  }

  // Finds the two source neighbours of output index o and the weight of hi. Going from 2 to 4
  // pixels with half_pixel_centers, s = 0.5 and o = 1 give src = 0.25, so lo = 0, hi = 1, frac =
  // 0.25.
  void tap(float s, int64_t o, int64_t in, int64_t& lo, int64_t& hi, float& frac) const {
    const float src =
        half_pixel_centers ? s * (static_cast<float>(o) + 0.5f) - 0.5f : s * static_cast<float>(o);
    lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(src)));
    hi = std::min<int64_t>(in - 1, static_cast<int64_t>(std::ceil(src)));
    lo = std::min(lo, in - 1);
    // This can fall outside [0, 1] at a border: in the 2 to 4 case, o = 0 gives -0.25. It has no
    // effect there, since lo and hi are both 0 and the difference it multiplies is zero.
    frac = src - static_cast<float>(lo);
  }
};

// Adds every value of `x` into `y` at the offset `stride` maps its index to.
void sum_strided(const Tensor& x, const std::vector<int64_t>& stride, Tensor& y) {
  const int rank = x.rank();
  std::vector<int64_t> idx(static_cast<size_t>(rank), 0);
  int64_t o = 0;
  for (float v : x.f) {
    y.f[static_cast<size_t>(o)] += v;
    // Steps the index like an odometer, last axis fastest, keeping o in step. A wrapping axis
    // first takes back its whole run. Shape [2,3] with strides {1,0} visits offsets 0,0,0,1,1,1.
    for (int d = rank; d-- > 0;) {
      const auto u = static_cast<size_t>(d);
      ++idx[u];
      o += stride[u];
      if (idx[u] < x.shape[u]) break;
      o -= stride[u] * x.shape[u];
      idx[u] = 0;
    }
  }
}

// Sums into a zeroed tensor whose reduced axes have length 1, divides once by the number of values
// merged, then drops those axes unless keep_dims is set.
class MeanOp final : public Op {
 public:
  std::string name;
  bool keep_dims = false;

  std::vector<Tensor> run(const std::vector<const Tensor*>& in, Workspace&) const override {
    const Tensor& x = *in[0];
    const Tensor& axes = *in[1];
    if (x.dtype != DType::float32 || axes.dtype != DType::int32) {
      throw ModelError("node '" + name + "' expects float32 data and int32 axes");
    }
    const int rank = x.rank();
    std::vector<bool> reduced(static_cast<size_t>(rank), false);
    for (int32_t a : axes.i) {
      // Negative axes count from the end. Flags absorb repeats: at rank 4, 1 and -3 both mark axis
      // 1, whose length enters count once. An empty list leaves count at 1.
      const int axis = a < 0 ? a + rank : a;
      if (axis < 0 || axis >= rank) throw ModelError("node '" + name + "': axis out of range");
      reduced[static_cast<size_t>(axis)] = true;
    }
    Shape kept(x.shape);
    int64_t count = 1;
    for (int d = 0; d < rank; ++d) {
      if (reduced[static_cast<size_t>(d)]) {
        count *= x.shape[static_cast<size_t>(d)];
        kept[static_cast<size_t>(d)] = 1;
      }
    }
    // Strides into the output with 0 along reduced axes; walk the input once.
    std::vector<int64_t> stride(static_cast<size_t>(rank), 0);
    // Shape [2,4,5,3] reduced over axes 1 and 2 gets strides {3,0,0,1}, so the 20 pixels of one
    // image add into the same three sums.
    int64_t step = 1;
    for (int d = rank; d-- > 0;) {
      if (!reduced[static_cast<size_t>(d)]) stride[static_cast<size_t>(d)] = step;
      step *= kept[static_cast<size_t>(d)];
    }
    Tensor y = Tensor::zeros(kept);
    if (rank == 4 && !reduced[0] && reduced[1] && reduced[2] && !reduced[3]) {
      // The squeeze-excite mean over the image: the same sums in the same order, a row at a time.
      const int64_t pixels = x.dim(1) * x.dim(2), c = x.dim(3);
      for (int64_t b = 0; b < x.dim(0); ++b) {
        float* acc = y.f.data() + b * c;
        const float* src = x.f.data() + b * pixels * c;
        for (int64_t p = 0; p < pixels; ++p, src += c) {
#pragma omp simd
          for (int64_t k = 0; k < c; ++k) acc[k] += src[k];
        }
      }
    } else {
      sum_strided(x, stride, y);
    }
    for (float& v : y.f) v /= static_cast<float>(count);
    // Removing axes of length 1 leaves the data layout alone, so only the shape changes. Reducing
    // every axis leaves an empty shape, which still counts as one value.
    if (!keep_dims) {
      Shape squeezed;
      for (int d = 0; d < rank; ++d) {
        if (!reduced[static_cast<size_t>(d)]) squeezed.push_back(x.shape[static_cast<size_t>(d)]);
      }
      y.shape = squeezed;
    }
    return single(std::move(y));
  }
};

}  // namespace

// Validates operand counts here because the run methods index in[0] and in[1] unchecked. Resizing
// and Mean take their size or axes as a second operand.
std::unique_ptr<const Op> compile_spatial(const OpContext& ctx) {
  if (ctx.input_count < (ctx.op == "MaxPool" || ctx.op == "AvgPool" ? 1u : 2u)) {
    throw ModelError("node '" + ctx.name + "' lacks operands");
  }
  if (ctx.op == "ResizeBilinear") {
    auto op = std::make_unique<ResizeBilinearOp>();
    op->name = ctx.name;
    op->align_corners = attr_bool(ctx.attr, "align_corners", false);
    op->half_pixel_centers = attr_bool(ctx.attr, "half_pixel_centers", false);
    return op;
  }
  if (ctx.op == "Mean") {
    auto op = std::make_unique<MeanOp>();
    op->name = ctx.name;
    op->keep_dims = attr_bool(ctx.attr, "keep_dims", false);
    return op;
  }
  auto op = std::make_unique<PoolOp>();
  op->name = ctx.name;
  op->average = ctx.op == "AvgPool";
  const auto k = attr_ints(ctx.attr, "ksize");
  const auto s = attr_ints(ctx.attr, "strides");
  // Both lists are in NHWC order, so entries 1 and 2 are height and width. The length tests must
  // stay first to guard the indexing.
  if (k.size() != 4 || s.size() != 4 || k[0] != 1 || k[3] != 1 || s[0] != 1 || s[3] != 1 ||
      k[1] < 1 || k[2] < 1 || s[1] < 1 || s[2] < 1) {
    throw ModelError("node '" + ctx.name + "': only spatial pooling windows are supported");
  }
  op->kh = k[1];
  op->kw = k[2];
  op->sh = s[1];
  op->sw = s[2];
  const std::string padding = attr_string(ctx.attr, "padding", "VALID");
  if (padding != "SAME" && padding != "VALID") {
    throw ModelError("node '" + ctx.name + "': padding '" + padding + "' is not supported");
  }
  op->same = padding == "SAME";
  return op;
}

}  // namespace trevane::scene::nn
