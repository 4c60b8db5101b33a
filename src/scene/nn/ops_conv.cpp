// Convolutions: Conv2D, depthwise and transposed (Conv2DBackpropInput), with their fused bias and
// clamp. They carry nearly all of a model's arithmetic. Forward convolutions run on our own
// matrix-product kernel where the processor has AVX2 and FMA (conv_gemm.hpp), the others on
// XNNPACK, the kernel library the TensorFlow.js WebAssembly backend is built on; its TF
// SAME-padding flag keeps the odd pixel of padding at the bottom/right as TensorFlow does. The
// plain loops beside them are the yardstick the fast paths are tested against, and the fallback
// for shapes XNNPACK cannot express.
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "scene/nn/conv_gemm.hpp"
#include "scene/nn/depthwise.hpp"
#include "scene/nn/layer_threads.hpp"
#include "scene/nn/ops.hpp"

namespace trevane::scene::nn {

namespace {

enum class Kind { conv, depthwise, transposed };
// `explicit_` carries an underscore because `explicit` is a C++ keyword.
enum class Pad { same, valid, explicit_ };

// The status is stored instead of thrown inside call_once, because an exception there would leave
// the flag unset and run the initialisation again. This way a failure is remembered and each later
// call reports it too.
void ensure_xnnpack() {
  static std::once_flag once;
  static xnn_status status = xnn_status_success;
  std::call_once(once, [] { status = xnn_initialize(nullptr); });
  if (status != xnn_status_success) throw ModelError("XNNPACK cannot run on this processor");
}

// Operators are bound to buffers at setup, so each workspace owns its own; creating one packs
// the weights, which happens once per workspace and is then reused by every later call.
struct XnnState {
  // Owned by this struct. The workspace holds it as shared_ptr<void>, which still runs the right
  // destructor because the pointer was made as shared_ptr<XnnState>.
  xnn_operator_t op = nullptr;
  // Padding the operator was created with. Only the transposed path records and compares it;
  // forward operators leave it at -1.
  int64_t pad_top = -1, pad_bottom = -1, pad_left = -1, pad_right = -1;
  XnnState() = default;
  // A copy would delete the same operator twice.
  XnnState(const XnnState&) = delete;
  XnnState& operator=(const XnnState&) = delete;
  ~XnnState() {
    if (op) xnn_delete_operator(op);
  }
};

// XNNPACK may read up to XNN_EXTRA_BYTES past the end of an input.
const float* padded_input(const Tensor& t, std::vector<float>& scratch) {
  // The division rounds down, so one more float covers any remainder.
  const size_t extra = XNN_EXTRA_BYTES / sizeof(float) + 1;
  // Spare capacity is enough: the bytes beyond size() are allocated memory, and the kernel may
  // read them although their values do not matter.
  if (t.f.capacity() >= t.f.size() + extra) return t.f.data();
  // Reserving first matters, since assign alone might allocate just the size of the data. The
  // result then points into `scratch`, which the caller must keep alive until the operator has
  // run.
  scratch.reserve(t.f.size() + extra);
  scratch.assign(t.f.begin(), t.f.end());
  return scratch.data();
}

class ConvOp final : public Op {
 public:
  std::string name;
  Kind kind = Kind::conv;
  Pad pad = Pad::valid;
  int64_t explicit_pads[4] = {0, 0, 0, 0};  // top, bottom, left, right
  int64_t kh = 1, kw = 1, cin = 1, cout = 1, mult = 1;
  int64_t sh = 1, sw = 1, dh = 1, dw = 1;
  float out_min = -std::numeric_limits<float>::infinity();
  float out_max = std::numeric_limits<float>::infinity();
  std::vector<float> filter;  // TensorFlow layout: HWIO, HW C M, or HW O I for transposed
  std::vector<float> bias;    // cout values, zeros when the node has none
  std::vector<float> packed;  // filter in XNNPACK's OHWI order (conv, transposed)
  bool use_xnnpack = true;
  bool own_gemm = false;       // a forward convolution on our own kernel (conv_gemm.hpp)
  bool own_depthwise = false;  // a depthwise one on our own kernel (depthwise.hpp)
  // A transposed one whose kernel is its stride, on our own kernel: each input pixel's channels
  // times a cin x (kh kw cout) matrix gives the block of outputs it spreads into.
  std::shared_ptr<const GemmWeights> blocks;
  // The Add that followed (its other operand the last input), done as the outputs are stored
  // when that operand has the output's shape; any other shape takes the Add as it was.
  std::shared_ptr<const Op> then_add;
  bool conv_first = true;  // the convolution is the Add's first operand
  float add_lo = -std::numeric_limits<float>::infinity();
  float add_hi = std::numeric_limits<float>::infinity();
  // The hard-swish that followed, done as the outputs are stored.
  bool then_hard_swish = false;
  float swish_scale = 0.0f, swish_shift = 0.0f;

  std::vector<Tensor> run(const std::vector<const Tensor*>& in, Workspace& ws) const override {
    if (kind == Kind::transposed) return single(run_transposed(*in[0], *in[2], ws));
    if (!then_add) return single(run_forward(*in[0], ws));
    const Tensor& other = *in.back();
    Tensor y = run_forward(*in[0], ws, &other);
    if (added_as_stored(other, y.shape)) return single(std::move(y));
    const Tensor* conv_result = &y;
    auto sum = then_add->run(
        conv_first ? std::vector{conv_result, &other} : std::vector{&other, conv_result}, ws);
    ws.recycle(y);
    return sum;
  }

 private:
  // The kernels index by the channel count of the filter, so a tensor with another count must be
  // stopped before they run.
  void check_input(const Tensor& x, int64_t channels) const {
    if (x.dtype != DType::float32 || x.rank() != 4 || x.dim(3) != channels) {
      throw ModelError("node '" + name + "' expects a float32 NHWC input with " +
                       std::to_string(channels) + " channels, got " + to_string(x.shape));
    }
  }

  // Axis 0 is height and reads explicit_pads[0] and [1]; axis 1 is width and reads [2] and [3].
  Padding1D pads_for(int64_t size, int64_t k, int64_t s, int64_t d, int axis) const {
    if (pad == Pad::same) return same_padding(size, k, s, d);
    if (pad == Pad::explicit_) return {explicit_pads[axis * 2], explicit_pads[axis * 2 + 1]};
    return {0, 0};
  }

  // Example: in 6, kernel 3, stride 2, padding {0, 1} gives (7 - 3) / 2 + 1 = 3.
  static int64_t out_size(int64_t in, int64_t k, int64_t s, int64_t d, Padding1D p) {
    return (in + p.before + p.after - ((k - 1) * d + 1)) / s + 1;
  }

  // Whether the Add's other operand is added as the outputs are stored: when it has their shape.
  static bool added_as_stored(const Tensor& other, const Shape& out) {
    return other.dtype == DType::float32 && other.shape == out;
  }

  // With `add`, the Add's other operand: added as the outputs are stored when it has their shape.
  Tensor run_forward(const Tensor& x, Workspace& ws, const Tensor* add = nullptr) const {
    check_input(x, cin);
    const int64_t n = x.dim(0), h = x.dim(1), w = x.dim(2);
    const Padding1D py = pads_for(h, kh, sh, dh, 0), px = pads_for(w, kw, sw, dw, 1);
    const int64_t oh = out_size(h, kh, sh, dh, py), ow = out_size(w, kw, sw, dw, px);
    if (oh <= 0 || ow <= 0) {
      throw ModelError("node '" + name + "': input " + to_string(x.shape) +
                       " is smaller than the kernel");
    }
    Tensor y = ws.uninitialised({n, oh, ow, cout});
    if (own_gemm) {
      Epilogue after;
      if (add && added_as_stored(*add, y.shape))
        after.add = add->f.data(), after.lo = add_lo, after.hi = add_hi;
      after.hard_swish = then_hard_swish;
      after.scale = swish_scale, after.shift = swish_shift;
      run_gemm_forward(x, y, py.before, px.before, ws, after);
    } else if (own_depthwise) {
      run_own_depthwise(x, y, py.before, px.before, ws);
    } else if (use_xnnpack) {
      run_xnn_forward(x, y, ws);
    } else {
      reference_forward(x, y, py.before, px.before);
      clamp(y);
    }
    return y;
  }

  // Packed once per workspace, like XNNPACK's operators, so a fused bias or clamp is in.
  void run_gemm_forward(const Tensor& x, Tensor& y, int64_t pad_top, int64_t pad_left,
                        Workspace& ws, const Epilogue& after) const {
    auto& slot = ws.slot(this);
    if (!slot) {
      slot = std::make_shared<GemmWeights>(
          pack_gemm(filter.data(), bias.data(), kh * kw * cin, cout, out_min, out_max));
    }
    const auto& w = *static_cast<const GemmWeights*>(slot.get());
    const auto threads = layer_threads(2.0 * static_cast<double>(y.size()) * w.rows);
    // A plain matrix product only without padding on any side: explicit padding after the input
    // makes the output larger than it.
    const bool same_size = y.dim(1) == x.dim(1) && y.dim(2) == x.dim(2);
    if (kh == 1 && kw == 1 && sh == 1 && sw == 1 && pad_top == 0 && pad_left == 0 && same_size) {
      run_gemm(w, x.f.data(), x.dim(0) * x.dim(1) * x.dim(2), y.f.data(), threads.get(), after);
      return;
    }
    Window g;
    g.n = x.dim(0), g.h = x.dim(1), g.w = x.dim(2), g.cin = cin;
    g.kh = kh, g.kw = kw, g.sh = sh, g.sw = sw, g.dh = dh, g.dw = dw;
    g.pad_top = pad_top, g.pad_left = pad_left;
    g.oh = y.dim(1), g.ow = y.dim(2);
    run_window_gemm(w, g, x.f.data(), y.f.data(), threads.get(), after);
  }

  void run_own_depthwise(const Tensor& x, Tensor& y, int64_t pad_top, int64_t pad_left,
                         Workspace& ws) const {
    auto& slot = ws.slot(this);
    if (!slot) {
      slot = std::make_shared<DepthwiseWeights>(
          pack_depthwise(filter.data(), bias.data(), cin, out_min, out_max));
    }
    Window g;
    g.n = x.dim(0), g.h = x.dim(1), g.w = x.dim(2), g.cin = cin;
    g.kh = kh, g.kw = kw, g.sh = sh, g.sw = sw;
    g.pad_top = pad_top, g.pad_left = pad_left;
    g.oh = y.dim(1), g.ow = y.dim(2);
    const auto threads = layer_threads(2.0 * static_cast<double>(y.size()) * kh * kw);
    run_depthwise(*static_cast<const DepthwiseWeights*>(slot.get()), g, x.f.data(), y.f.data(),
                  threads.get());
  }

  void run_xnn_forward(const Tensor& x, Tensor& y, Workspace& ws) const {
    auto& slot = ws.slot(this);
    if (!slot) {
      auto state = std::make_shared<XnnState>();
      // Its threads sleep once the layer is done (layer_threads.hpp).
      uint32_t flags = XNN_FLAG_YIELD_WORKERS;
      if (pad == Pad::same) flags |= XNN_FLAG_TENSORFLOW_SAME_PADDING;
      const auto p = [&](int k) { return static_cast<uint32_t>(explicit_pads[k]); };
      xnn_status st;
      if (kind == Kind::depthwise) {
        flags |= XNN_FLAG_DEPTHWISE_CONVOLUTION;
        st = xnn_create_convolution2d_nhwc_f32(p(0), p(3), p(1), p(2), kh, kw, sh, sw, dh, dw, cin,
                                               1, mult, cin, cout, filter.data(), bias.data(),
                                               out_min, out_max, flags, &state->op);
      } else {
        st = xnn_create_convolution2d_nhwc_f32(p(0), p(3), p(1), p(2), kh, kw, sh, sw, dh, dw, 1,
                                               cin, cout, cin, cout, packed.data(), bias.data(),
                                               out_min, out_max, flags, &state->op);
      }
      if (st != xnn_status_success) {
        throw ModelError("node '" + name + "': XNNPACK refused the convolution");
      }
      slot = state;
    }
    auto* state = static_cast<XnnState*>(slot.get());
    std::vector<float> scratch;
    const float* src = padded_input(x, scratch);
    const int64_t per_output = kind == Kind::depthwise ? kh * kw : kh * kw * cin;
    const auto threads = layer_threads(2.0 * static_cast<double>(y.size()) * per_output);
    if (xnn_setup_convolution2d_nhwc_f32(state->op, x.dim(0), x.dim(1), x.dim(2), src, y.f.data(),
                                         threads.get()) != xnn_status_success ||
        xnn_run_operator(state->op, threads.get()) != xnn_status_success) {
      throw ModelError("node '" + name + "': XNNPACK failed on input " + to_string(x.shape));
    }
  }

  // Takes only the padding before the image: the padding after it is already contained in the size
  // of `y`, and taps falling there are skipped like those in front.
  void reference_forward(const Tensor& x, Tensor& y, int64_t pt, int64_t pl) const {
    const int64_t n = x.dim(0), h = x.dim(1), w = x.dim(2);
    const int64_t oh = y.dim(1), ow = y.dim(2);
    for (int64_t b = 0; b < n; ++b) {
      for (int64_t oy = 0; oy < oh; ++oy) {
        for (int64_t ox = 0; ox < ow; ++ox) {
          float* out = &y.f[static_cast<size_t>(((b * oh + oy) * ow + ox) * cout)];
          // Sets all cout values before anything is added to them, as the buffer was not cleared.
          std::copy(bias.begin(), bias.end(), out);
          for (int64_t ky = 0; ky < kh; ++ky) {
            // Example with stride 2, padding 1 and a 3-tap kernel: output row 0 reads input rows
            // -1, 0, 1 and row 1 reads 1, 2, 3. Row -1 is padding, which counts as zero, so
            // skipping it equals adding nothing.
            const int64_t iy = oy * sh - pt + ky * dh;
            if (iy < 0 || iy >= h) continue;
            for (int64_t kx = 0; kx < kw; ++kx) {
              const int64_t ix = ox * sw - pl + kx * dw;
              if (ix < 0 || ix >= w) continue;
              const float* px = &x.f[static_cast<size_t>(((b * h + iy) * w + ix) * cin)];
              // Weights stored per kernel position, the step from one tap to the next in `filter`.
              const int64_t per_tap = kind == Kind::depthwise ? cin * mult : cin * cout;
              const float* wk = &filter[static_cast<size_t>((ky * kw + kx) * per_tap)];
              if (kind == Kind::depthwise) {
                for (int64_t c = 0; c < cin; ++c) {
                  // Input channel c feeds only outputs c * mult to c * mult + mult - 1; with mult
                  // 2, channel 3 feeds outputs 6 and 7.
                  for (int64_t m = 0; m < mult; ++m) out[c * mult + m] += px[c] * wk[c * mult + m];
                }
              } else {
                for (int64_t c = 0; c < cin; ++c) {
                  const float v = px[c];
                  // In HWIO order the cout weights of one input channel lie next to each other, so
                  // the inner loop runs straight through memory.
                  const float* row = wk + c * cout;
                  for (int64_t o = 0; o < cout; ++o) out[o] += v * row[o];
                }
              }
            }
          }
        }
      }
    }
  }

  Tensor run_transposed(const Tensor& sizes, const Tensor& dy, Workspace& ws) const {
    check_input(dy, cin);
    if (sizes.dtype != DType::int32 || sizes.size() != 4) {
      throw ModelError("node '" + name + "': output size must be 4 int32 values");
    }
    const int64_t n = dy.dim(0), h = dy.dim(1), w = dy.dim(2);
    const int64_t oh = sizes.i[1], ow = sizes.i[2];
    if (sizes.i[0] != n || sizes.i[3] != cout || oh <= 0 || ow <= 0) {
      throw ModelError("node '" + name + "': output size " +
                       to_string({sizes.i[0], oh, ow, sizes.i[3]}) + " does not fit input " +
                       to_string(dy.shape));
    }
    // Padding is that of the forward convolution from the output back to the input.
    const Padding1D py = pads_for(oh, kh, sh, dh, 0), px = pads_for(ow, kw, sw, dw, 1);
    Tensor y = ws.uninitialised({n, oh, ow, cout});
    const int64_t adj_h = oh - ((h - 1) * sh + (kh - 1) * dh + 1 - py.before - py.after);
    const int64_t adj_w = ow - ((w - 1) * sw + (kw - 1) * dw + 1 - px.before - px.after);
    const bool fits = adj_h >= 0 && adj_h < sh && adj_w >= 0 && adj_w < sw;
    if (blocks && adj_h == 0 && adj_w == 0 && py.before == 0 && py.after == 0 && px.before == 0 &&
        px.after == 0) {
      run_gemm_blocks(dy, y, ws);
    } else if (use_xnnpack && fits) {
      run_xnn_transposed(dy, y, py, px, adj_h, adj_w, ws);
    } else {
      reference_transposed(dy, y, py.before, px.before);
      clamp(y);
    }
    return y;
  }

  // Output row ky of an input pixel's block is kw x cout values side by side in the output.
  void run_gemm_blocks(const Tensor& dy, Tensor& y, Workspace& ws) const {
    const int64_t n = dy.dim(0), h = dy.dim(1), w = dy.dim(2), pixels = n * h * w;
    const int64_t run = kw * cout;
    Tensor spread = ws.uninitialised({pixels, kh * run});
    const auto threads = layer_threads(2.0 * static_cast<double>(spread.size()) * cin);
    run_gemm(*blocks, dy.f.data(), pixels, spread.f.data(), threads.get());
    const float* from = spread.f.data();
    float* out = y.f.data();
    for (int64_t row = 0; row < n * h; ++row) {  // image and input row: kh output rows
      for (int64_t ix = 0; ix < w; ++ix)
        for (int64_t ky = 0; ky < kh; ++ky, from += run) {
          // A few values each (a 2 x 2 block of one channel: two): a call to memmove costs more.
          float* to = out + (ky * w + ix) * run;
          for (int64_t k = 0; k < run; ++k) to[k] = from[k];
        }
      out += kh * w * run;
    }
    ws.recycle(spread);
  }

  void run_xnn_transposed(const Tensor& dy, Tensor& y, Padding1D py, Padding1D px, int64_t adj_h,
                          int64_t adj_w, Workspace& ws) const {
    auto& slot = ws.slot(this);
    auto* state = static_cast<XnnState*>(slot.get());
    if (!state || state->pad_top != py.before || state->pad_bottom != py.after ||
        state->pad_left != px.before || state->pad_right != px.after) {
      auto fresh = std::make_shared<XnnState>();
      if (xnn_create_deconvolution2d_nhwc_f32(py.before, px.after, py.after, px.before, kh, kw, sh,
                                              sw, dh, dw, 1, cin, cout, cin, cout, packed.data(),
                                              bias.data(), out_min, out_max, XNN_FLAG_YIELD_WORKERS,
                                              &fresh->op) != xnn_status_success) {
        throw ModelError("node '" + name + "': XNNPACK refused the transposed convolution");
      }
      fresh->pad_top = py.before;
      fresh->pad_bottom = py.after;
      fresh->pad_left = px.before;
      fresh->pad_right = px.after;
      slot = fresh;
      state = fresh.get();
    }
    std::vector<float> scratch;
    const float* src = padded_input(dy, scratch);
    const auto threads = layer_threads(2.0 * static_cast<double>(dy.size()) * kh * kw * cout);
    if (xnn_setup_deconvolution2d_nhwc_f32(state->op, dy.dim(0), dy.dim(1), dy.dim(2), adj_h, adj_w,
                                           src, y.f.data(), threads.get()) != xnn_status_success ||
        xnn_run_operator(state->op, threads.get()) != xnn_status_success) {
      throw ModelError("node '" + name + "': XNNPACK failed on input " + to_string(dy.shape));
    }
  }

  // Works the other way round from reference_forward: each input pixel is spread over the outputs
  // its kernel covers, and overlapping contributions add up.
  void reference_transposed(const Tensor& dy, Tensor& y, int64_t pt, int64_t pl) const {
    const int64_t n = dy.dim(0), h = dy.dim(1), w = dy.dim(2);
    const int64_t oh = y.dim(1), ow = y.dim(2);
    for (int64_t b = 0; b < n; ++b) {
      // An output pixel can receive from several inputs or from none, so the bias has to be laid
      // down over the whole image before the spreading starts.
      for (int64_t p = 0; p < oh * ow; ++p) {
        std::copy(bias.begin(), bias.end(), &y.f[static_cast<size_t>((b * oh * ow + p) * cout)]);
      }
      for (int64_t iy = 0; iy < h; ++iy) {
        for (int64_t ix = 0; ix < w; ++ix) {
          const float* g = &dy.f[static_cast<size_t>(((b * h + iy) * w + ix) * cin)];
          for (int64_t ky = 0; ky < kh; ++ky) {
            // Padding cuts rows off the output here: with padding 1, tap 0 of input row 0 lands on
            // row -1 and is dropped.
            const int64_t oy = iy * sh - pt + ky * dh;
            if (oy < 0 || oy >= oh) continue;
            for (int64_t kx = 0; kx < kw; ++kx) {
              const int64_t ox = ix * sw - pl + kx * dw;
              if (ox < 0 || ox >= ow) continue;
              float* out = &y.f[static_cast<size_t>(((b * oh + oy) * ow + ox) * cout)];
              // The layout is HW O I, so the cin weights for output o start at o * cin.
              const float* wk = &filter[static_cast<size_t>((ky * kw + kx) * cout * cin)];
              for (int64_t o = 0; o < cout; ++o) {
                float acc = 0.0f;
                for (int64_t c = 0; c < cin; ++c) acc += g[c] * wk[o * cin + c];
                out[o] += acc;
              }
            }
          }
        }
      }
    }
  }

  // Used after the plain loops only; the XNNPACK operators clamp on their own. With one side
  // infinite, as for Relu, that side's comparison changes nothing.
  void clamp(Tensor& y) const {
    if (std::isinf(out_min) && std::isinf(out_max)) return;
    for (float& v : y.f) v = std::min(std::max(v, out_min), out_max);
  }
};

// An operand index beyond the node's inputs is reported like an operand that is computed at run
// time, without asking constant_input for it. The reference points to the tensor constant_input
// returned, so callers copy what they want to keep.
const Tensor& constant_operand(const OpContext& ctx, size_t k, const char* what) {
  const Tensor* t = k < ctx.input_count ? ctx.constant_input(k) : nullptr;
  if (!t) {
    throw ModelError("node '" + ctx.name + "' needs a constant " + what + " (operand " +
                     std::to_string(k) + ")");
  }
  if (t->dtype != DType::float32) {
    throw ModelError("node '" + ctx.name + "': " + what + " must be float32");
  }
  return *t;
}

}  // namespace

std::unique_ptr<const Op> conv_with_epilogue(const Op& op, const Tensor* bias, float lo, float hi) {
  const auto* conv = dynamic_cast<const ConvOp*>(&op);
  if (!conv || conv->kind == Kind::transposed || conv->then_add || conv->then_hard_swish)
    return nullptr;
  const bool clamps = !std::isinf(conv->out_min) || !std::isinf(conv->out_max);
  if (bias && (clamps || bias->dtype != DType::float32 || bias->size() != conv->cout)) {
    return nullptr;
  }
  auto fused = std::make_unique<ConvOp>(*conv);
  if (bias) {
    for (size_t c = 0; c < fused->bias.size(); ++c) fused->bias[c] += bias->f[c];
  }
  fused->out_min = std::max(fused->out_min, lo);
  fused->out_max = std::min(fused->out_max, hi);
  return fused;
}

namespace {

// A forward convolution on our own kernel with nothing yet done as it stores its outputs.
const ConvOp* plain_own_gemm(const Op& op) {
  const auto* c = dynamic_cast<const ConvOp*>(&op);
  return c && c->own_gemm && !c->then_add && !c->then_hard_swish ? c : nullptr;
}

}  // namespace

std::unique_ptr<const Op> conv_then_add(const Op& conv, std::unique_ptr<const Op>& add,
                                        bool conv_first) {
  const ConvOp* c = plain_own_gemm(conv);
  const auto bounds = add ? add_clamp(*add) : std::nullopt;
  if (!c || !bounds) return nullptr;
  auto fused = std::make_unique<ConvOp>(*c);
  fused->then_add = std::move(add);
  fused->conv_first = conv_first;
  fused->add_lo = bounds->first;
  fused->add_hi = bounds->second;
  return fused;
}

std::unique_ptr<const Op> conv_then_hard_swish(const Op& conv, float scale, float shift) {
  const ConvOp* c = plain_own_gemm(conv);
  if (!c) return nullptr;
  auto fused = std::make_unique<ConvOp>(*c);
  fused->then_hard_swish = true;
  fused->swish_scale = scale;
  fused->swish_shift = shift;
  return fused;
}

std::unique_ptr<const Op> compile_conv(const OpContext& ctx) {
  auto op = std::make_unique<ConvOp>();
  op->name = ctx.name;
  const bool transposed = ctx.op == "Conv2DBackpropInput";
  const bool depthwise = ctx.op.find("Depthwise") != std::string::npos;
  op->kind = transposed ? Kind::transposed : depthwise ? Kind::depthwise : Kind::conv;
  if (ctx.input_count < (transposed ? 3u : 2u)) {
    throw ModelError("node '" + ctx.name + "' lacks operands");
  }
  if (attr_string(ctx.attr, "data_format", "NHWC") != "NHWC") {
    throw ModelError("node '" + ctx.name + "': only NHWC data is supported");
  }
  const Tensor& f = constant_operand(ctx, 1, "filter");
  if (f.rank() != 4) throw ModelError("node '" + ctx.name + "': filter must have rank 4");
  op->kh = f.dim(0);
  op->kw = f.dim(1);
  if (op->kind == Kind::transposed) {
    op->cout = f.dim(2);
    op->cin = f.dim(3);
  } else if (op->kind == Kind::depthwise) {
    op->cin = f.dim(2);
    op->mult = f.dim(3);
    op->cout = op->cin * op->mult;
  } else {
    op->cin = f.dim(2);
    op->cout = f.dim(3);
  }
  op->filter.assign(f.f.begin(), f.f.end());

  const auto strides = attr_ints(ctx.attr, "strides");
  const auto dilations = attr_ints(ctx.attr, "dilations");
  if (strides.size() == 4) {
    op->sh = strides[1];
    op->sw = strides[2];
  }
  if (dilations.size() == 4) {
    op->dh = dilations[1];
    op->dw = dilations[2];
  }
  if (op->sh < 1 || op->sw < 1 || op->dh < 1 || op->dw < 1) {
    throw ModelError("node '" + ctx.name + "': strides and dilations must be positive");
  }
  const std::string padding = attr_string(ctx.attr, "padding", "VALID");
  if (padding == "SAME") {
    op->pad = Pad::same;
  } else if (padding == "VALID") {
    op->pad = Pad::valid;
  } else if (padding == "EXPLICIT") {
    const auto e = attr_ints(ctx.attr, "explicit_paddings");
    if (e.size() != 8) throw ModelError("node '" + ctx.name + "': explicit_paddings needs 8");
    op->pad = Pad::explicit_;
    for (int k = 0; k < 4; ++k) op->explicit_pads[k] = e[static_cast<size_t>(2 + k)];
  } else {
    throw ModelError("node '" + ctx.name + "': padding '" + padding + "' is not supported");
  }

  op->bias.assign(static_cast<size_t>(op->cout), 0.0f);
  const auto fused = attr_strings(ctx.attr, "fused_ops");
  size_t next = 0;
  if (next < fused.size() && fused[next] == "BiasAdd") {
    const Tensor& b = constant_operand(ctx, 2, "bias");
    if (b.size() != op->cout) throw ModelError("node '" + ctx.name + "': bias size mismatch");
    op->bias.assign(b.f.begin(), b.f.end());
    ++next;
  }
  if (next < fused.size()) {
    if (fused[next] == "Relu") {
      op->out_min = 0.0f;
    } else if (fused[next] == "Relu6") {
      op->out_min = 0.0f;
      op->out_max = 6.0f;
    } else {
      throw ModelError("node '" + ctx.name + "': fused op '" + fused[next] + "' is not supported");
    }
    ++next;
  }
  if (next != fused.size()) {
    throw ModelError("node '" + ctx.name + "': fused op '" + fused[next] + "' is not supported");
  }

  op->use_xnnpack = ctx.kernels == Kernels::xnnpack;
  op->own_gemm = op->use_xnnpack && op->kind == Kind::conv && gemm_kernel_available();
  op->own_depthwise =
      op->use_xnnpack && op->kind == Kind::depthwise &&
      depthwise_kernel_takes(op->kh, op->kw, op->sh, op->sw, op->dh, op->dw, op->cin, op->mult);
  if (op->use_xnnpack && op->kind == Kind::transposed && gemm_kernel_available() &&
      op->kh == op->sh && op->kw == op->sw && op->dh == 1 && op->dw == 1) {
    // HW O I to rows of input channels, columns in the order the block's outputs lie.
    const int64_t cols = op->kh * op->kw * op->cout;
    std::vector<float> matrix(static_cast<size_t>(op->cin * cols)),
        col_bias(static_cast<size_t>(cols));
    for (int64_t col = 0; col < cols; ++col) {
      col_bias[static_cast<size_t>(col)] = op->bias[static_cast<size_t>(col % op->cout)];
      for (int64_t i = 0; i < op->cin; ++i)
        matrix[static_cast<size_t>(i * cols + col)] =
            op->filter[static_cast<size_t>(col * op->cin + i)];
    }
    op->blocks = std::make_shared<const GemmWeights>(
        pack_gemm(matrix.data(), col_bias.data(), op->cin, cols, op->out_min, op->out_max));
  }
  if (op->use_xnnpack && !op->own_gemm && !op->own_depthwise) {
    ensure_xnnpack();
    if (op->kind != Kind::depthwise) {
      // OHWI, where I is the channel count of the operand the kernel slides over.
      const int64_t taps = op->kh * op->kw;
      op->packed.resize(op->filter.size());
      for (int64_t t = 0; t < taps; ++t) {
        for (int64_t i = 0; i < op->cin; ++i) {
          for (int64_t o = 0; o < op->cout; ++o) {
            const int64_t src = op->kind == Kind::transposed ? (t * op->cout + o) * op->cin + i
                                                             : (t * op->cin + i) * op->cout + o;
            op->packed[static_cast<size_t>((o * taps + t) * op->cin + i)] =
                op->filter[static_cast<size_t>(src)];
          }
        }
      }
    }
  }
  return op;
}

}  // namespace trevane::scene::nn
