#include "scene/detectors.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "develop/fast_math.hpp"
#include "develop/huge_pages.hpp"
#include "scene/nn/model.hpp"

namespace trevane::scene {

namespace nn_ = trevane::scene::nn;
using develop::Image8;
using develop::Plane;

// Filled by position in detector_models(). The fields share one type, so reordering them would
// still compile and hand pictures to the wrong network.
struct DetectorModels {
  nn_::Model people, joints, faces, mask;
};

namespace {

constexpr const char* PEOPLE_HEAT = "tower_0/keypoints";
constexpr const char* PEOPLE_SIZE = "tower_0/wh";
// Position matters for the last two, read as centre-to-joint regression and sub-cell offset. The
// first two may come in either order, since detect_joints() tells them apart by channel count.
constexpr const char* JOINT_OUTPUTS[] = {"StatefulPartitionedCall/Sigmoid",
                                         "StatefulPartitionedCall/Sigmoid_1",
                                         "StatefulPartitionedCall/kpt_regress_0/conv2d_6/BiasAdd",
                                         "StatefulPartitionedCall/kpt_offset_0/conv2d_7/BiasAdd"};
constexpr const char* FACE_OUTPUTS[] = {"Identity", "Identity_1", "Identity_2", "Identity_3"};
constexpr const char* MASK_OUTPUT = "activation_10";

// Indexed by heatmap channel, so the order must follow the model's joint numbering, not a
// convenient one.
constexpr const char* JOINT_NAMES[17] = {
    "nose",           "left_eye",   "right_eye",   "left_ear",   "right_ear",   "left_shoulder",
    "right_shoulder", "left_elbow", "right_elbow", "left_wrist", "right_wrist", "left_hip",
    "right_hip",      "left_knee",  "right_knee",  "left_ankle", "right_ankle"};

constexpr double PERSON_SCORE = 0.3;
constexpr double FACE_SCORE = 0.5;
constexpr double JOINT_SCORE = 0.3;

// A square (or any) window of the picture in its pixels.
struct Window {
  // May start at negative coordinates or reach past the picture, as windows around people near an
  // edge do. The sides must be non-zero because paste_mask() divides by them.
  double x0, y0, w, h;
};

// Bytes to floats, 32 at a time where the machine has AVX2: the plain loop, which GCC
// vectorises with widening moves (written with vector types, it converted lane by lane).
TREVANE_SIMD_CLONES void widen(const std::uint8_t* __restrict s, float* __restrict d,
                               std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
}

// The two pixels of one output column within a row, and its weight between them.
struct Tap {
  std::size_t out, a, b;  // offsets of the output pixel and of the two pixels within their rows
  float f;
};

// Picture rows interpolated along the row at the output columns (n x 3 values, zeros where no
// tap is): worked out once per picture row however many output rows read it, and kept for the
// next output row, which mostly reads the same two rows. A person's crop reads a fraction of the
// row, so only that much is converted to floats.
class RowCache {
 public:
  // Taps read values [from, to) of each row (three per pixel), their offsets counted from `from`.
  RowCache(const Image8& img, std::size_t from, std::size_t to, const std::vector<Tap>& taps,
           std::size_t values)
      : img_(img), from_(from), to_(to), taps_(taps), values_(values) {}

  // Valid until the second call after this one: the row returned last is never the one replaced.
  const float* row(int y) {
    for (int k = 0; k < 2; ++k)
      if (slots_[k].y == y) return (last_ = k, slots_[k].values.data());
    last_ ^= 1;
    Slot& s = slots_[last_];
    s.y = y;
    bytes_.resize(to_ - from_);
    widen(img_.row(y) + from_, bytes_.data(), bytes_.size());
    s.values.assign(values_, 0.0f);
    for (const Tap& t : taps_) {
      float* o = s.values.data() + t.out;
      for (std::size_t c = 0; c < 3; ++c)
        o[c] = bytes_[t.a + c] + (bytes_[t.b + c] - bytes_[t.a + c]) * t.f;
    }
    return s.values.data();
  }

 private:
  struct Slot {
    int y = -1;
    std::vector<float> values;
  };
  const Image8& img_;
  std::size_t from_, to_;
  const std::vector<Tap>& taps_;
  std::size_t values_;
  std::vector<float> bytes_;  // the row's values the taps read, as floats
  Slot slots_[2];
  int last_ = 1;
};

// Each value is the first row's interpolation plus the weighted difference of the second's; the
// byte differences of the rows are exact in floats, so the values are those of the byte rows.
TREVANE_SIMD_CLONES void sample_row(const float* __restrict top, const float* __restrict bot,
                                    std::size_t count, float fy, float* __restrict row) {
  for (std::size_t k = 0; k < count; ++k) row[k] = top[k] + (bot[k] - top[k]) * fy;
}

// A network's one input, moved into the map it reads: a map built from braces would copy it (the
// elements of an initializer list are const).
nn_::TensorMap feed(const char* name, nn_::Tensor input) {
  nn_::TensorMap inputs;
  inputs.emplace(name, std::move(input));
  return inputs;
}

// The window resampled bilinearly to n x n RGB values in 0..255; outside the picture is black.
// Every row uses the same column taps, so they are worked out once per call.
nn_::Floats sample(const Image8& img, const Window& win, int n) {
  const std::size_t values = static_cast<std::size_t>(n) * 3;
  nn_::Floats out(values * static_cast<std::size_t>(n), 0.0f);
  const int W = img.width(), H = img.height();
  std::vector<Tap> cols;
  cols.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double sx = win.x0 + (i + 0.5) * win.w / n - 0.5;
    if (sx < -0.5 || sx > W - 0.5) continue;
    const int x0 = static_cast<int>(std::floor(sx));
    const int xa = std::clamp(x0, 0, W - 1), xb = std::clamp(x0 + 1, 0, W - 1);
    cols.push_back({static_cast<std::size_t>(i) * 3, static_cast<std::size_t>(xa) * 3,
                    static_cast<std::size_t>(xb) * 3, static_cast<float>(sx - x0)});
  }
  // Offsets from the first value any tap reads.
  std::size_t from = 3 * static_cast<std::size_t>(W), to = 0;
  for (const Tap& t : cols) from = std::min(from, t.a), to = std::max(to, t.b + 3);
  for (Tap& t : cols) t.a -= from, t.b -= from;
  RowCache rows(img, std::min(from, to), to, cols, values);
  for (int j = 0; j < n; ++j) {
    const double sy = win.y0 + (j + 0.5) * win.h / n - 0.5;
    if (sy < -0.5 || sy > H - 0.5) continue;
    const int y0 = static_cast<int>(std::floor(sy));
    const float fy = static_cast<float>(sy - y0);
    const float* ra = rows.row(std::clamp(y0, 0, H - 1));
    const float* rb = rows.row(std::clamp(y0 + 1, 0, H - 1));
    sample_row(ra, rb, values, fy, &out[static_cast<std::size_t>(j) * values]);
  }
  return out;
}

// Intersection over union. Disjoint boxes give a negative extent, cut to 0, and two empty boxes
// return 0 rather than dividing by zero. Two 0.2 x 0.4 boxes shifted sideways by 0.1 share 0.04 of
// 0.12, so 0.33.
double iou(const Box& a, const Box& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  const double inter = std::max(0.0, x1 - x0) * std::max(0.0, y1 - y0);
  const double uni = a.w * a.h + b.w * b.h - inter;
  return uni > 0 ? inter / uni : 0.0;
}

// Greedy non-maximum suppression on (score, box) pairs, best first.
std::vector<std::pair<double, Box>> suppress(std::vector<std::pair<double, Box>> found,
                                             double limit) {
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::pair<double, Box>> kept;
  for (const auto& f : found) {
    bool clash = false;
    // Candidates are compared with kept boxes only, so a box already rejected cannot knock out a
    // third one that overlaps it alone.
    for (const auto& k : kept) clash = clash || iou(f.second, k.second) > limit;
    if (!clash) kept.push_back(f);
  }
  return kept;
}

// A box wholly outside the picture collapses to zero width or height here; detect_people() filters
// such slivers out afterwards.
Box clamp_box(double x0, double y0, double x1, double y1) {
  x0 = std::clamp(x0, 0.0, 1.0), x1 = std::clamp(x1, 0.0, 1.0);
  y0 = std::clamp(y0, 0.0, 1.0), y1 = std::clamp(y1, 0.0, 1.0);
  return {x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)};
}

// CenterNet: peaks of the person heatmap that are their 3 x 3 neighbourhood's maximum, each with
// its distances to the box sides (in input pixels) at the peak.
std::vector<Box> detect_people(const nn_::Model& model, const Image8& img) {
  const int n = 512;
  auto in = nn_::Tensor::of({1, n, n, 3},
                            sample(img, {0, 0, double(img.width()), double(img.height())}, n));
  const auto out = model.run(feed("tower_0/images", std::move(in)), {PEOPLE_HEAT, PEOPLE_SIZE});
  const nn_::Tensor& heat = out.at(PEOPLE_HEAT);
  const nn_::Tensor& size = out.at(PEOPLE_SIZE);
  const int hh = static_cast<int>(heat.dim(1)), hw = static_cast<int>(heat.dim(2));
  const int classes = static_cast<int>(heat.dim(3)), sc = static_cast<int>(size.dim(3));
  const double stride = static_cast<double>(n) / hw;
  auto h_at = [&](int y, int x) {
    return heat.f[(static_cast<std::size_t>(y) * hw + x) * classes];
  };
  std::vector<std::pair<double, Box>> found;
  for (int y = 0; y < hh; ++y)
    for (int x = 0; x < hw; ++x) {
      const float v = h_at(y, x);
      if (v < PERSON_SCORE) continue;
      bool peak = true;
      for (int dy = -1; dy <= 1 && peak; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int yy = y + dy, xx = x + dx;
          if (yy < 0 || yy >= hh || xx < 0 || xx >= hw) continue;
          if (h_at(yy, xx) > v) peak = false;
        }
      if (!peak) continue;
      const float* s = &size.f[(static_cast<std::size_t>(y) * hw + x) * sc];
      const double cx = x * stride, cy = y * stride;
      found.push_back(
          {v, clamp_box((cx - s[0]) / n, (cy - s[1]) / n, (cx + s[2]) / n, (cy + s[3]) / n)});
    }
  std::vector<Box> people;
  for (const auto& [score, box] : suppress(std::move(found), 0.5))
    if (box.w > 0.005 && box.h > 0.01) people.push_back(box);
  return people;
}

// MoveNet single-pose decoding: the body centre nearest the crop's centre, each joint regressed
// from it, then refined on its own heatmap near that guess.
Pose detect_joints(const nn_::Model& model, const Image8& img, const Window& win) {
  const int n = 192;
  const auto pixels = sample(img, win, n);
  // std::lround, for the values a sample holds (never negative, below 256), in a form that
  // vectorises: what remains after the integer part is exact, and so is its comparison with 0.5.
  std::vector<int32_t> ints(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const auto whole = static_cast<int32_t>(pixels[i]);
    ints[i] = whole + (pixels[i] - static_cast<float>(whole) >= 0.5f);
  }
  const auto out =
      model.run(feed("input", nn_::Tensor::of_int({1, n, n, 3}, std::move(ints))),
                {JOINT_OUTPUTS[0], JOINT_OUTPUTS[1], JOINT_OUTPUTS[2], JOINT_OUTPUTS[3]});
  const nn_::Tensor *heat = nullptr, *centre = nullptr;
  for (int k = 0; k < 2; ++k) {
    const nn_::Tensor& t = out.at(JOINT_OUTPUTS[k]);
    (t.dim(3) == 1 ? centre : heat) = &t;
  }
  const nn_::Tensor& reg = out.at(JOINT_OUTPUTS[2]);
  const nn_::Tensor& off = out.at(JOINT_OUTPUTS[3]);
  if (!heat || !centre) return {};
  const int g = static_cast<int>(heat->dim(1)), joints = static_cast<int>(heat->dim(3));
  auto at = [g](const nn_::Tensor& t, int y, int x, int c) {
    return t.f[(static_cast<std::size_t>(y) * g + x) * t.dim(3) + c];
  };
  int cy = 0, cx = 0;
  double best = -1;
  for (int y = 0; y < g; ++y)
    for (int x = 0; x < g; ++x) {
      const double d = std::hypot(y - (g - 1) / 2.0, x - (g - 1) / 2.0);
      const double v = at(*centre, y, x, 0) / (d + 1.8);
      if (v > best) best = v, cy = y, cx = x;
    }
  Pose pose;
  for (int k = 0; k < std::min(joints, 17); ++k) {
    const double ry = cy + at(reg, cy, cx, 2 * k), rx = cx + at(reg, cy, cx, 2 * k + 1);
    const auto [ky, kx] =
        nearest_peak(heat->f.data() + k, static_cast<std::size_t>(heat->dim(3)), g, ry, rx);
    const double score = at(*heat, ky, kx, k);
    if (score < JOINT_SCORE) continue;
    const double fy = (ky + at(off, ky, kx, 2 * k)) / g, fx = (kx + at(off, ky, kx, 2 * k + 1)) / g;
    const double x = (win.x0 + fx * win.w) / img.width(), y = (win.y0 + fy * win.h) / img.height();
    pose.emplace_back(JOINT_NAMES[k], Joint{std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0),
                                            std::min(score, 1.0)});
  }
  return pose;
}

}  // namespace

std::pair<int, int> nearest_peak(const float* heat, std::size_t stride, int g, double ry,
                                 double rx) {
  const auto h_at = [&](int y, int x) {
    return heat[(static_cast<std::size_t>(y) * g + static_cast<std::size_t>(x)) * stride];
  };
  // The best so far, seeded from the cells around (ry, rx), bounds the rest: the distance is at
  // least the larger of its two sides (std::hypot is faithfully rounded, so its result is too), so
  // a cell of heat h >= 0 whose h / (that side + 1.8) is below the best cannot reach it, and its
  // std::hypot is never taken. Cells are compared by value then by row order, so the order they
  // are looked at in does not change the answer.
  int ky = 0, kx = 0;
  double kbest = -1;
  const auto consider = [&](int y, int x, double v) {
    if (v > kbest || (v == kbest && y * g + x < ky * g + kx)) kbest = v, ky = y, kx = x;
  };
  const auto value = [&](double h, int y, int x) {
    return h / (std::hypot(y - ry, x - rx) + 1.8);
  };
  // A regressed point that is no number has no neighbourhood to seed from.
  if (!std::isnan(ry) && !std::isnan(rx)) {
    const int cy = static_cast<int>(std::clamp(std::floor(ry), 0.0, g - 1.0));
    const int cx = static_cast<int>(std::clamp(std::floor(rx), 0.0, g - 1.0));
    for (int y = std::max(0, cy - 1); y <= std::min(g - 1, cy + 2); ++y)
      for (int x = std::max(0, cx - 1); x <= std::min(g - 1, cx + 2); ++x)
        consider(y, x, value(h_at(y, x), y, x));
  }
  for (int y = 0; y < g; ++y)
    for (int x = 0; x < g; ++x) {
      const double h = h_at(y, x);
      const double side = std::max(std::abs(y - ry), std::abs(x - rx));
      if (h >= 0 && h / (side + 1.8) < kbest) continue;
      consider(y, x, value(h, y, x));
    }
  return {ky, kx};
}

namespace {

// BlazeFace on a square crop: 896 anchors (16 x 16 x 2 and 8 x 8 x 6), the best face kept.
std::optional<Box> detect_face(const nn_::Model& model, const Image8& img, const Window& win) {
  const int n = 256;
  auto pixels = sample(img, win, n);
  for (auto& v : pixels) v = v / 127.5f - 1.0f;
  const auto out = model.run(feed("input", nn_::Tensor::of({1, n, n, 3}, std::move(pixels))),
                             {FACE_OUTPUTS[0], FACE_OUTPUTS[1], FACE_OUTPUTS[2], FACE_OUTPUTS[3]});
  const nn_::Tensor *reg16 = nullptr, *reg8 = nullptr, *cls16 = nullptr, *cls8 = nullptr;
  for (const char* name : FACE_OUTPUTS) {
    const nn_::Tensor& t = out.at(name);
    const bool fine = t.dim(1) == 512;
    if (t.dim(2) >= 4)
      (fine ? reg16 : reg8) = &t;
    else
      (fine ? cls16 : cls8) = &t;
  }
  if (!reg16 || !reg8 || !cls16 || !cls8) return std::nullopt;
  double best = FACE_SCORE;
  std::optional<Box> face;
  auto scan = [&](const nn_::Tensor& reg, const nn_::Tensor& cls, int grid, int per_cell) {
    const int stride = static_cast<int>(reg.dim(2));
    for (int a = 0; a < grid * grid * per_cell; ++a) {
      const double logit =
          std::clamp(static_cast<double>(cls.f[static_cast<std::size_t>(a)]), -100.0, 100.0);
      const double score = 1.0 / (1.0 + std::exp(-logit));
      if (score <= best) continue;
      const int cell = a / per_cell;
      const double acx = (cell % grid + 0.5) / grid, acy = (cell / grid + 0.5) / grid;
      const float* r = &reg.f[static_cast<std::size_t>(a) * stride];
      const double cx = acx + r[0] / n, cy = acy + r[1] / n, w = r[2] / n, h = r[3] / n;
      const double x0 = win.x0 + (cx - w / 2) * win.w, y0 = win.y0 + (cy - h / 2) * win.h;
      best = score;
      face = clamp_box(x0 / img.width(), y0 / img.height(), (x0 + w * win.w) / img.width(),
                       (y0 + h * win.h) / img.height());
    }
  };
  scan(*reg16, *cls16, 16, 2);
  scan(*reg8, *cls8, 8, 6);
  return face;
}

// Selfie segmentation of a crop, pasted into the frame-sized mask inside the person's box only
// (on its own the model also "finds" people in the background).
void paste_mask(const nn_::Model& model, const Image8& img, const Window& win, const Box& person,
                Plane& mask) {
  const int n = 256;
  auto pixels = sample(img, win, n);
  for (auto& v : pixels) v /= 255.0f;
  const auto out =
      model.run(feed("input_1", nn_::Tensor::of({1, n, n, 3}, std::move(pixels))), {MASK_OUTPUT});
  const nn_::Tensor& m = out.at(MASK_OUTPUT);
  const int mh = static_cast<int>(m.dim(1)), mw = static_cast<int>(m.dim(2)),
            mc = static_cast<int>(m.dim(3));
  const int W = mask.width(), H = mask.height();
  // As far out as the crop looks for limbs beyond a person's box (8 % of its size).
  const double g = MASK_BOX_GROWTH;
  const int bx0 = std::max(0, static_cast<int>((person.x - g * person.w) * W));
  const int bx1 = std::min(W, static_cast<int>(std::ceil((person.x + (1 + g) * person.w) * W)));
  const int by0 = std::max(0, static_cast<int>((person.y - g * person.h) * H));
  const int by1 = std::min(H, static_cast<int>(std::ceil((person.y + (1 + g) * person.h) * H)));
  for (int y = by0; y < by1; ++y)
    for (int x = bx0; x < bx1; ++x) {
      const double u = ((x + 0.5) * img.width() / W - win.x0) / win.w * mw;
      const double v = ((y + 0.5) * img.height() / H - win.y0) / win.h * mh;
      const int iu = static_cast<int>(u), iv = static_cast<int>(v);
      if (iu < 0 || iu >= mw || iv < 0 || iv >= mh) continue;
      float p = m.f[(static_cast<std::size_t>(iv) * mw + iu) * mc + (mc - 1)];
      p = std::clamp(p, 0.0f, 1.0f);
      mask.at(x, y) = std::max(mask.at(x, y), p);
    }
}

Window square_around(double cx, double cy, double side) {
  return {cx - side / 2, cy - side / 2, side, side};
}

}  // namespace

namespace {
std::optional<std::filesystem::path> configured_models_dir;
}  // namespace

namespace {
std::atomic<bool> scratch_kept{true};
}  // namespace

void keep_detector_scratch(bool keep) {
  scratch_kept = keep;
}

void use_models_dir(std::optional<std::filesystem::path> dir) {
  configured_models_dir = std::move(dir);
}

const DetectorModels* detector_models() {
  static std::once_flag once;
  static std::unique_ptr<DetectorModels> models;
  std::call_once(once, [] {
    try {
      const auto dir = nn_::find_models_dir(configured_models_dir);
      if (!dir) return;
      // Of the 80 classes of the people heatmap, only the first (person) is read.
      nn_::LoadOptions people{{PEOPLE_HEAT, PEOPLE_SIZE}};
      people.leading_channels[PEOPLE_HEAT] = 1;
      nn_::LoadOptions joints{
          {JOINT_OUTPUTS[0], JOINT_OUTPUTS[1], JOINT_OUTPUTS[2], JOINT_OUTPUTS[3]}};
      nn_::LoadOptions faces{{FACE_OUTPUTS[0], FACE_OUTPUTS[1], FACE_OUTPUTS[2], FACE_OUTPUTS[3]}};
      nn_::LoadOptions mask{{MASK_OUTPUT}};
      models.reset(new DetectorModels{nn_::Model::load(*dir / "centernet", people),
                                      nn_::Model::load(*dir / "movenet-lightning", joints),
                                      nn_::Model::load(*dir / "blazeface-back", faces),
                                      nn_::Model::load(*dir / "selfie", mask)});
    } catch (const std::exception& e) {
      // Detection is optional: every consumer has a fallback for an empty scene.
      std::fprintf(stderr, "Détection de scène indisponible : %s\n", e.what());
      models.reset();
    }
  });
  return models.get();
}

Scene run_detectors(const DetectorModels& models, const Image8& small, const DetectNeeds& needs) {
  Scene scene;
  scene.people = detect_people(models.people, small);
  const double W = small.width(), H = small.height();
  std::vector<std::size_t> order(scene.people.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return scene.people[a].w * scene.people[a].h > scene.people[b].w * scene.people[b].h;
  });
  if (!order.empty() && needs.mask) scene.mask = Plane(small.width(), small.height(), 0.0f);
  // Every person the crop may take as a subject (at least half as tall as the tallest) is in the
  // mask, however many they are, so no subject is sliced for want of an outline; poses and faces
  // stay with the largest few.
  double h_max = 0;
  for (const auto& p : scene.people) h_max = std::max(h_max, p.h);
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const Box& p = scene.people[order[rank]];
    const bool analysed = rank < static_cast<std::size_t>(MAX_PEOPLE_ANALYSED);
    if (!analysed && p.h < 0.5 * h_max) continue;
    const double bw = p.w * W, bh = p.h * H, cx = (p.x + p.w / 2) * W, cy = (p.y + p.h / 2) * H;
    if (analysed && needs.poses) {
      const Pose pose =
          detect_joints(models.joints, small, square_around(cx, cy, std::max(bw, bh) * 1.2));
      if (!pose.empty()) scene.poses.push_back(pose);
    }
    if (analysed && needs.faces) {
      const double head = std::max(bw * 0.9, bh * 0.35);
      if (auto face = detect_face(models.faces, small,
                                  square_around(cx, p.y * H + head * 0.55, head * 1.1)))
        scene.faces.push_back(*face);
    }
    if (needs.mask)
      paste_mask(models.mask, small, square_around(cx, cy, std::max(bw, bh) * 1.2), p,
                 *scene.mask);
  }
  if (!scratch_kept) {
    for (const nn_::Model* m : {&models.people, &models.joints, &models.faces, &models.mask})
      m->release_scratch();
    develop::release_free_pages();
  }
  return scene;
}

}  // namespace trevane::scene
