// Writers for the flat formats the agent accepts, so tests can drop real PNG and WebP files into
// a watched folder (the product itself only ever writes JPEG and WebP thumbnails).
#pragma once

#include <filesystem>

#include "develop/image.hpp"

namespace trevane::testing {

void write_png(const std::filesystem::path& path, const develop::Image8& img);
void write_webp(const std::filesystem::path& path, const develop::Image8& img, float quality = 90);
// JPEG, PNG or WebP chosen by the extension; a synthetic photo of the given size.
void write_photo(const std::filesystem::path& path, int width, int height, unsigned seed = 1);

}  // namespace trevane::testing
