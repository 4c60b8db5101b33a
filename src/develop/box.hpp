// A rectangle of the frame in normalised coordinates, shared by detection, crop and corrections.
#pragma once

namespace trevane::develop {

// (x, y, w, h) as fractions of the frame's width and height, origin top-left, y downwards.
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box&) const = default;
};

}  // namespace trevane::develop
