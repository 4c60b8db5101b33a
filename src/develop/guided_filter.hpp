// The edge-preserving smoothing the local tone corrections are built on: the guided filter with
// the luma as its own guide, and the window sums under it. Nothing here makes a full-size
// intermediate plane: on large photos the filter's coefficients live on a subsampled working
// plane and are brought back to full resolution one row at a time, and a window mean of a
// full-resolution plane can run over rows as they are produced, holding only the rows its window
// spans. Window sums are running sums, so the cost does not depend on the radius.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

#include "develop/image.hpp"

namespace trevane::develop {

// For every pixel, the sum of the plane over the (2r + 1) x (2r + 1) window centred on it,
// clipped to the plane (windows near the border sum only the pixels inside). Any r >= 0 is
// valid.
Plane box_filter_sum(const Plane& plane, int r);

// How the guided filter works on a plane of the given size: on every `step`-th row and column
// (step > 1 only when the shorter side is 900 px or more) with a window radius of `radius`
// working pixels (never below 2; windows are clipped to the plane, so tiny planes are fine).
struct GuidedPlan {
  int step = 1;
  int radius = 2;
};
GuidedPlan guided_plan(int width, int height, int radius);

// Every step-th row and column of a luma plane, starting with the first.
struct WorkingPlane {
  int width = 0, height = 0;
  std::vector<double> I;
};
WorkingPlane working_plane(const Plane& lum, int step);

// a = var / (var + eps) and b = mean - a mean over the plan's windows of the working plane; with
// step 1 they are replaced by their own window means.
struct GuidedCoefficients {
  int step = 1;
  int width = 0, height = 0;  // of the working plane
  std::vector<float> a, b;
};
GuidedCoefficients guided_coefficients(const WorkingPlane& plane, const GuidedPlan& plan,
                                       double eps);

// The base a lum + b at full resolution, one row at a time, rows requested in increasing order.
// With step > 1, a and b are interpolated bilinearly between working-pixel centres (edge pixels
// repeated, the working plane stretched over the whole frame); each working row is widened once
// and kept while output rows need it.
class GuidedBaseRows {
 public:
  GuidedBaseRows(const GuidedCoefficients& g, int width, int height);
  void row(int y, const float* lum, float* out);

 private:
  struct Taps {
    std::vector<int> i0, i1;
    std::vector<float> f;
  };
  struct Slot {
    int source = -1;
    std::vector<float> a, b;
  };
  static Taps bilinear_taps(int in, int out);
  const Slot& widened(int sy);

  const GuidedCoefficients& g_;
  int W_;
  Taps tx_, ty_;
  std::array<Slot, 2> slots_;
  int pair_ = -1;  // lower working row of the current pair
  const float *a0_ = nullptr, *b0_ = nullptr;
  std::vector<float> da_, db_;
};

// The edge-preserving base of a luma plane (the whole plane at once).
Plane guided_base(const Plane& lum, int radius, double eps);

// Window means over clipped (2r + 1)^2 windows of a plane that arrives one row at a time. Each row
// is summed along x as it comes (four rows at once), the column sums keep the last 2r + 1 of
// those, and a row's means are handed to `emit` (as a row padded to whole vectors) as soon as the
// last row of its window has arrived. Only 2r + 6 rows are ever held; the means of row y come out
// at most r + 3 rows after row y went in.
class StreamingWindowMean {
 public:
  using Emit = std::function<void(int y, const float* means)>;

  StreamingWindowMean(int width, int height, int r, Emit emit);
  void push(const float* row);  // the next row, `width` values
  void finish();                // after the last row

 private:
  static constexpr int LANES = 4;
  void flush();
  void add(const float* hrow);

  int W_, H_, r_;
  std::size_t w4_;
  int ring_rows_;
  Emit emit_;
  std::vector<float> inv_x_, inv_y_, staging_, lanes_, ring_, col_, out_, spare_;
  int staged_ = 0, added_ = 0, next_out_ = 0;
};

}  // namespace trevane::develop
