// PNGs under a pixel budget: a tiny file may declare a huge flat picture (a thousandfold
// compression), so a PNG is decoded row by row into the reduction its caller needs, one over the
// budget comes reduced to it, and an interlaced one over it is refused with a clear message. The
// files are made here: flat pictures compressed as any PNG writer would.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "develop/image_io.hpp"
#include "develop/resample.hpp"
#include "support/fixtures.hpp"

namespace trevane::develop {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// A w x h RGB PNG of one colour, compressed row by row (the picture is never in memory); with
// `interlaced`, its rows are laid out in the seven Adam7 passes.
Bytes flat_png(std::uint32_t w, std::uint32_t h, const std::array<std::uint8_t, 3>& rgb,
               bool interlaced = false) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_u32(ihdr, w);
  put_u32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, static_cast<std::uint8_t>(interlaced ? 1 : 0)});
  put_chunk(out, "IHDR", ihdr);

  z_stream z{};
  // Runs of one byte are all a flat picture holds: run-length matching finds them at once.
  deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE);
  Bytes idat, buffer(1 << 20);
  const auto feed = [&](Bytes& row, int flush) {
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      idat.insert(idat.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  };
  const auto rows_of = [&](std::uint32_t width, std::uint32_t rows) {
    if (width == 0) return;
    // Filter "Sub": the first pixel, then each pixel as its difference to the previous (none).
    Bytes row(1 + std::size_t(width) * 3, 0);
    row[0] = 1;
    std::memcpy(&row[1], rgb.data(), 3);
    for (std::uint32_t y = 0; y < rows; ++y) feed(row, Z_NO_FLUSH);
  };
  if (!interlaced) {
    rows_of(w, h);
  } else {
    const std::uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, dx[] = {8, 8, 4, 4, 2, 2, 1};
    const std::uint32_t y0[] = {0, 0, 4, 0, 2, 0, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
      const std::uint32_t pw = w > x0[p] ? (w - x0[p] + dx[p] - 1) / dx[p] : 0;
      const std::uint32_t ph = h > y0[p] ? (h - y0[p] + dy[p] - 1) / dy[p] : 0;
      if (ph > 0) rows_of(pw, ph);
    }
  }
  Bytes none;
  feed(none, Z_FINISH);
  deflateEnd(&z);
  put_chunk(out, "IDAT", idat);
  put_chunk(out, "IEND", {});
  return out;
}

void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// 14,100 x 14,100 pixels in 608 KB: under the 200-megapixel limit, and 2.4 GB as floats.
TEST(PngBudget, AHugeFlatPngComesReducedToTheBudgetAndToTheWorkingSize) {
  const std::array<std::uint8_t, 3> colour = {120, 140, 160};
  const Bytes bomb = flat_png(14100, 14100, colour);
  EXPECT_LT(bomb.size(), 1u << 20);

  const Decoded8 d = decode_flat(bomb);
  // Blocks of 2 x 2 pixels: 7050 x 7050 is 49.7 megapixels.
  EXPECT_EQ(d.image.width(), 7050);
  EXPECT_EQ(d.image.height(), 7050);
  for (const auto& [x, y] : {std::pair{0, 0}, {d.image.width() - 1, d.image.height() / 2}}) {
    const std::uint8_t* px = &d.image.at(x, y);
    EXPECT_EQ((std::array<std::uint8_t, 3>{px[0], px[1], px[2]}), colour) << x << "," << y;
  }

  testing::TempDir dir;
  write_bytes(dir / "bomb.png", bomb);
  const Loaded loaded = load_flat(dir / "bomb.png", 3000);
  EXPECT_EQ(loaded.image.width(), 3000);
  EXPECT_EQ(loaded.image.height(), 3000);
  EXPECT_NEAR(loaded.image.data()[3 * 1500 * 3000 + 1], 140.0f / 255.0f, 1e-6f);
}

TEST(PngBudget, AnInterlacedPngOverTheBudgetIsRefusedSayingWhy) {
  try {
    decode_flat(flat_png(8000, 8000, {10, 20, 30}, true));
    ADD_FAILURE() << "decoded";
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "Image illisible (PNG entrelacé de 64 Mpx : au plus 50 Mpx)");
  }
  // Under the budget, interlaced pictures decode as before.
  const Decoded8 small = decode_flat(flat_png(300, 200, {10, 20, 30}, true));
  EXPECT_EQ(small.image.width(), 300);
  EXPECT_EQ((&small.image.at(299, 199))[2], 30);
}

// Reduced as it is decoded, row by row and with its colour conversion per row, a PNG is the
// picture decoded whole, converted and reduced, to the bit.
TEST(PngBudget, APngReducedAsItIsDecodedIsTheWholePictureReducedToTheBit) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(0, 65535);
  const int w = 640, h = 410;
  std::vector<std::uint16_t> linear(std::size_t(w) * h * 3);
  for (auto& v : linear) v = static_cast<std::uint16_t>(value(rng));
  Image8 plain(w, h);
  for (std::size_t i = 0; i < plain.size(); ++i)
    plain.data()[i] = static_cast<std::uint8_t>(linear[i] >> 8);

  // Linear 16-bit with its gAMA chunk (converted to sRGB), and plain 8-bit sRGB.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_LINEAR_RGB;
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, linear.data(), 0, nullptr));
  Bytes gamma_png(size);
  ASSERT_TRUE(
      png_image_write_to_memory(&image, gamma_png.data(), &size, 0, linear.data(), 0, nullptr));
  gamma_png.resize(size);

  testing::TempDir dir;
  for (const auto& [name, bytes] :
       {std::pair{"linear.png", gamma_png}, std::pair{"plain.png", encode_png(plain)}}) {
    SCOPED_TRACE(name);
    write_bytes(dir / name, bytes);
    for (int max_side : {200, 500}) {
      const Image streamed = load_flat(dir / name, max_side).image;
      const Image whole = fit_max_side(to_float(decode_flat(bytes).image), max_side);
      ASSERT_EQ(streamed.width(), whole.width());
      ASSERT_EQ(streamed.height(), whole.height());
      EXPECT_EQ(std::memcmp(streamed.data(), whole.data(), whole.size() * sizeof(float)), 0);
    }
  }
}

}  // namespace
}  // namespace trevane::develop
