// Resampling: the fit-within reduction used for export, thumbnails, detection and sharpness
// scoring, and the per-plane reduction that brings a photo to its working size. Filters and the
// coefficient rules follow the classic separable convolution resampler (support widened by the
// reduction factor, weights normalised per output pixel, fixed-point rounding on 8-bit data).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "develop/image.hpp"

namespace trevane::develop {

enum class Filter { lanczos, triangle };

// Output size of the fit-within reduction to a square of side `side`: unchanged when both sides
// fit; otherwise the longer side becomes `side` and the other the floor or ceiling of its exact
// proportional length, whichever keeps the aspect ratio closer (floor on a tie), at least 1.
std::pair<int, int> fit_within_size(int width, int height, int side);

// Resamples to exactly (width, height) over the whole frame. When the reduction factor along an
// axis is 4 or more, that axis is first block-averaged by floor(factor / 2) and the filter pass
// covers the rest over the same frame. 8-bit passes round to nearest and clip.
Image8 resize(const Image8& img, int width, int height, Filter filter);
Plane8 resize(const Plane8& img, int width, int height, Filter filter);

// fit_within_size + resize; returns a copy when nothing needs reducing.
Image8 fit_within(const Image8& img, int side, Filter filter = Filter::lanczos);
Plane8 fit_within(const Plane8& img, int side, Filter filter = Filter::lanczos);

// Float resampling of one plane to (width, height): no block pre-reduction, no clipping.
Plane resize_plane(const Plane& plane, int width, int height, Filter filter = Filter::lanczos);

// Reduction before the corrections: longer side to max_side (sizes rounded half to even), each
// channel Lanczos-resampled on its own, overshoot kept. max_side 0 or an image that already fits
// is returned unchanged.
Image fit_max_side(Image img, int max_side);
// The same for a photo of width x height in 8-bit RGB, in its float working form (as to_float
// converts it), that exists only a few rows at a time: rows(y, n, buffer) gives where its rows
// y..y+n-1 lie one after the other (width * 3 bytes each), either in `buffer`, which it may fill,
// or where they are stored. It may be called from several threads at once. The result is the one
// of the photo converted whole, to the bit, without its full-size float copy.
Image fit_max_side(int width, int height,
                   const std::function<const std::uint8_t*(int, int, std::uint8_t*)>& rows,
                   int max_side);

// How a photo's stored rows lie in its upright frame: with `swap`, each stored row is an upright
// column; `reverse_x` and `reverse_y` say that upright x and y run against the stored order.
struct StoredLayout {
  bool swap = false;
  bool reverse_x = false;
  bool reverse_y = false;
};

// The same reduction again, of a photo given as its stored 8-bit rows one by one, top to bottom,
// as a decoder gives them: the result, to the bit, of the photo turned upright, converted whole
// and reduced, while neither the decoded photo nor its float copy is ever whole in memory. A
// turned photo's upright rows are its stored columns, so each pass then runs across the rows it
// is given: the first combines stored rows, the second runs along the line that gives.
class StreamedFit {
 public:
  // None when the upright photo fits, or when one of its sides keeps its size (that pass is
  // skipped, as fit_max_side does, and the other reads whole rows where they lie).
  static std::unique_ptr<StreamedFit> make(int stored_width, int stored_height,
                                           StoredLayout layout, int max_side);
  // One that only converts upright rows to floats, as to_float does: the decoder's rows then go
  // to the float photo without a whole 8-bit copy in between.
  static std::unique_ptr<StreamedFit> converting(int width, int height);
  ~StreamedFit();
  StreamedFit(const StreamedFit&) = delete;
  StreamedFit& operator=(const StreamedFit&) = delete;

  // Where the next stored row (stored_width * 3 bytes) is to be written, and that row handed on:
  // a decoder that writes its rows there spares a copy of each. With more than one pixel thread,
  // the rows are reduced on a thread of their own while the caller decodes the next ones.
  std::uint8_t* next_row();
  void push_next();
  // The reduced upright photo, once every stored row has come.
  Image finish();

 private:
  struct State;
  struct Handoff;
  explicit StreamedFit(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
  std::unique_ptr<Handoff> handoff_;  // after s_: its thread stops before the state goes
  int given_ = 0;
};

}  // namespace trevane::develop
