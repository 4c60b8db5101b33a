// EXIF orientation applied to decoded pixels: the upright frame of a stored picture read row
// block by row block (in bytes, or straight into the float working form), or handed to a
// streamed reduction in stored order, so a turned photo is never copied whole to be turned.
#include "develop/orientation.hpp"

#include <algorithm>
#include <cstring>

#include "develop/parallel.hpp"

namespace trevane::develop {

namespace {

// Where the upright frame of a stored picture with EXIF orientation 1..8 finds its pixels.
struct UprightFrame {
  const Image8& img;
  int orientation;

  bool swaps() const { return orientation >= 5; }
  int width() const { return swaps() ? img.height() : img.width(); }
  int height() const { return swaps() ? img.width() : img.height(); }
  // The stored pixel that the upright frame shows at (x, y).
  const std::uint8_t* stored(int x, int y) const {
    const int w = img.width(), h = img.height();
    int sx = x, sy = y;
    switch (orientation) {
      case 2:
        sx = w - 1 - x;
        break;
      case 3:
        sx = w - 1 - x;
        sy = h - 1 - y;
        break;
      case 4:
        sy = h - 1 - y;
        break;
      case 5:
        sx = y;
        sy = x;
        break;
      case 6:
        sx = y;
        sy = h - 1 - x;
        break;
      case 7:
        sx = w - 1 - y;
        sy = h - 1 - x;
        break;
      case 8:
        sx = w - 1 - y;
        sy = x;
        break;
    }
    return &img.at(sx, sy);
  }
  // Along an upright row or column the stored pixel moves by a constant step, a pixel or a row.
  std::ptrdiff_t step_x() const { return width() > 1 ? stored(1, 0) - stored(0, 0) : 0; }
  std::ptrdiff_t step_y() const { return height() > 1 ? stored(0, 1) - stored(0, 0) : 0; }

  // Upright rows y..y+n-1, one after the other at dst.
  void rows(int y, int n, std::uint8_t* dst) const {
    const int w = width();
    const std::size_t len = std::size_t(w) * 3;
    const std::ptrdiff_t sx = step_x(), sy = step_y();
    if (swaps()) {
      // An upright row is a stored column: walking the rows' pixels x by x reads n neighbours of
      // one stored row at a time instead of one pixel of every stored row per upright row. Each
      // x reads another stored row, a stride the hardware does not foresee, so every cache line
      // of the stored row some x ahead is asked for while this one is copied (the first and the
      // last alone left the one between them, as often as not, to wait for).
      constexpr int AHEAD = 32;
      constexpr std::uintptr_t LINE = 64;
      const std::uint8_t* first = stored(0, y);
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* src = first + x * sx;
        if (x + AHEAD < w) {
          const std::uint8_t* a = src + AHEAD * sx;
          const std::uint8_t* b = a + (n - 1) * sy;
          const auto last = reinterpret_cast<std::uintptr_t>(std::max(a, b)) + 2;
          for (auto l = reinterpret_cast<std::uintptr_t>(std::min(a, b)) & ~(LINE - 1); l <= last;
               l += LINE)
            __builtin_prefetch(reinterpret_cast<const void*>(l));
        }
        for (int r = 0; r < n; ++r) std::memcpy(dst + r * len + 3 * x, src + r * sy, 3);
      }
      return;
    }
    for (int r = 0; r < n; ++r) {
      const std::uint8_t* src = stored(0, y + r);
      std::uint8_t* d = dst + r * len;
      if (sx == 3) {  // the stored row as it lies
        std::memcpy(d, src, len);
        continue;
      }
      for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, src + x * sx, 3);
    }
  }

  // Where upright rows y..y+n-1 lie one after the other: as stored, when they are stored so, or
  // else made in `buffer`.
  const std::uint8_t* rows_at(int y, int n, std::uint8_t* buffer) const {
    if (orientation == 1) return stored(0, y);
    rows(y, n, buffer);
    return buffer;
  }

  // The same in the float working form, as to_float converts.
  void rows(int y, int n, float* dst) const {
    const std::size_t len = std::size_t(width()) * 3;
    if (!swaps() && step_x() == 3) {
      for (int r = 0; r < n; ++r) float_values(stored(0, y + r), dst + r * len, len);
      return;
    }
    // Turned in bytes first, so the conversion runs over whole rows in vector registers.
    std::vector<std::uint8_t> bytes(n * len);
    rows(y, n, bytes.data());
    float_values(bytes.data(), dst, bytes.size());
  }
};

// Upright rows are made this many at a time (see UprightFrame::rows).
constexpr int UPRIGHT_BLOCK = 8;

// The upright frame of a stored picture with EXIF orientation 2..8, in bytes or floats.
template <typename T>
Raster<T, 3> upright(const Image8& img, int orientation) {
  const UprightFrame frame{img, orientation};
  Raster<T, 3> out(frame.width(), frame.height(), uninitialised);
  parallel_rows(out.height(), out.width(), [&](int first, int last) {
    for (int y = first; y < last; y += UPRIGHT_BLOCK)
      frame.rows(y, std::min(UPRIGHT_BLOCK, last - y), out.row(y));
  });
  return out;
}

}  // namespace

// Where upright x and y run in the stored rows, for each orientation (see UprightFrame::stored).
StoredLayout stored_layout(int orientation) {
  switch (orientation) {
    case 2:
      return {.reverse_x = true};
    case 3:
      return {.reverse_x = true, .reverse_y = true};
    case 4:
      return {.reverse_y = true};
    case 5:
      return {.swap = true};
    case 6:
      return {.swap = true, .reverse_x = true};
    case 7:
      return {.swap = true, .reverse_x = true, .reverse_y = true};
    case 8:
      return {.swap = true, .reverse_y = true};
    default:
      return {};
  }
}

bool turns(int width, int height, int orientation) {
  return orientation >= 2 && orientation <= 8 && width > 0 && height > 0;
}
bool turns(const Image8& img, int orientation) {
  return turns(img.width(), img.height(), orientation);
}

Image8 apply_orientation(Image8 img, int orientation) {
  if (!turns(img, orientation)) return img;
  return upright<std::uint8_t>(img, orientation);
}

Image upright_float(const Image8& img, int orientation) {
  if (!turns(img, orientation)) return to_float(img);
  // As to_float converts, with no upright 8-bit copy in between.
  return upright<float>(img, orientation);
}

Image upright_float_within(const Image8& img, int orientation, int max_side) {
  const int upright = turns(img, orientation) ? orientation : 1;
  // Handed on row by row as a decoder would: the reduction then holds only the rows its window
  // still needs, where reducing the photo whole keeps its first pass's result of full height.
  if (auto stream =
          StreamedFit::make(img.width(), img.height(), stored_layout(upright), max_side)) {
    const std::size_t row_bytes = static_cast<std::size_t>(img.width()) * 3;
    for (int y = 0; y < img.height(); ++y) {
      std::memcpy(stream->next_row(), img.row(y), row_bytes);
      stream->push_next();
    }
    return stream->finish();
  }
  const UprightFrame frame{img, upright};
  return fit_max_side(
      frame.width(), frame.height(),
      [&](int y, int n, std::uint8_t* buffer) { return frame.rows_at(y, n, buffer); }, max_side);
}

}  // namespace trevane::develop
