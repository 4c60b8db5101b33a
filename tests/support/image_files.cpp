/*
 * Encodes images in memory and hands the bytes to write_file_atomic(), so the three writers share
 * one way of reaching the disk.
 */
#include "support/image_files.hpp"

#include <webp/encode.h>

#include <stdexcept>

#include "develop/image_io.hpp"
#include "support/fixtures.hpp"

namespace trevane::testing {

void write_png(const std::filesystem::path& path, const develop::Image8& img) {
  develop::write_file_atomic(path, develop::encode_png(img));
}

void write_webp(const std::filesystem::path& path, const develop::Image8& img, float quality) {
  std::uint8_t* out = nullptr;
  const std::size_t n =
      WebPEncodeRGB(img.data(), img.width(), img.height(), img.width() * 3, quality, &out);
  // libwebp reports failure as a size of zero.
  if (!n) throw std::runtime_error("webp encode failed");
  develop::write_file_atomic(path, std::span<const std::uint8_t>(out, n));
  // The buffer was allocated by libwebp, so it goes back through its own free function.
  WebPFree(out);
}

void write_photo(const std::filesystem::path& path, int width, int height, unsigned seed) {
  const develop::Image8 img = develop::quantise(synthetic_photo(width, height, seed));
  // The match is case-sensitive: ".PNG", like any other extension, gives a JPEG.
  const std::string ext = path.extension().string();
  if (ext == ".png")
    write_png(path, img);
  else if (ext == ".webp")
    write_webp(path, img);
  else
    develop::write_file_atomic(path, develop::encode_jpeg(img, 92, std::nullopt));
}

}  // namespace trevane::testing
