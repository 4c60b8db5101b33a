// EXIF orientation applied to decoded pixels, for the flat decoders and whoever holds a stored
// picture with its orientation tag.
#pragma once

#include "develop/image.hpp"
#include "develop/resample.hpp"

namespace trevane::develop {

// EXIF orientation 2..8 applied to the pixels; other values leave them as they are.
Image8 apply_orientation(Image8 img, int orientation);
// The same, straight to the float working form (as to_float gives it).
Image upright_float(const Image8& img, int orientation);
// That image reduced by fit_max_side, to the bit, without its full-size float copy: each row is
// converted as the reduction takes it.
Image upright_float_within(const Image8& img, int orientation, int max_side);

// Where upright x and y run in the stored rows of a picture with EXIF orientation 1..8, for a
// reduction that takes the stored rows as they are decoded.
StoredLayout stored_layout(int orientation);
// Whether orientation `orientation` changes a picture of that size (2..8, and not empty).
bool turns(int width, int height, int orientation);
bool turns(const Image8& img, int orientation);

}  // namespace trevane::develop
