// HALD identity and its conversion back to a table. The pixel order of the image is the entry
// order of the .cube file (red fastest), so conversion is a straight copy, one pixel per entry.
#include "looks/make_hald.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "develop/image_io.hpp"
#include "looks/input_file.hpp"

namespace trevane::looks {

namespace fs = std::filesystem;

develop::Image8 hald_identity() {
  std::array<std::uint8_t, CUBE> level{};
  for (int v = 0; v < CUBE; ++v)
    level[v] = static_cast<std::uint8_t>(std::nearbyint(v * 255.0 / (CUBE - 1)));
  develop::Image8 img(SIZE, SIZE);
  std::uint8_t* px = img.data();
  for (std::size_t i = 0; i < img.pixel_count(); ++i) {
    px[3 * i] = level[i % CUBE];
    px[3 * i + 1] = level[i / CUBE % CUBE];
    px[3 * i + 2] = level[i / (CUBE * CUBE)];
  }
  return img;
}

void create(const fs::path& out) {
  develop::write_file_atomic(out, develop::encode_png(hald_identity()));
}

bool is_jpeg_export(const fs::path& src) {
  std::string ext = src.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".jpg" || ext == ".jpeg";
}

void to_cube(const fs::path& src, const fs::path& out, std::string_view title) {
  std::string bytes;
  try {
    bytes = read_capped(src, MAX_HALD_BYTES, "un HALD");
  } catch (const LookError& e) {
    std::string message = e.what();
    message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
    throw LookError(message);
  }
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  // The header alone decides the size, so a file claiming a huge picture costs nothing.
  const develop::ImageSize size = develop::peek_size(data);
  if (size.width != SIZE || size.height != SIZE)
    throw HaldSizeError("Image " + std::to_string(size.width) + "×" + std::to_string(size.height) +
                        " inattendue (le HALD doit rester exactement " + std::to_string(SIZE) +
                        "×" + std::to_string(SIZE) + ", sans recadrage ni redim).");
  const develop::Image8 img = develop::decode_flat(data).image;
  if (img.width() != SIZE || img.height() != SIZE)  // a header that lied about its size
    throw develop::ImageError(base::ErrorCode::unreadable,
                              "Image illisible (taille incohérente) : " + src.filename().string());

  std::vector<double> rgb(img.size());
  const std::uint8_t* px = img.data();
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = px[i] / 255.0;
  write_cube(out, title, CUBE, rgb);
}

}  // namespace trevane::looks
