// The encoder's own count of Huffman symbols against libjpeg's: encode_jpeg must write the very
// file libjpeg writes with its optimised coding left to itself, on pictures that reach every
// kind of symbol (long zero runs, large coefficients, flat blocks, sizes that cut MCUs short).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

// After cstdio: jpeglib.h needs FILE declared.
#include <jpeglib.h>

#include "develop/image_io.hpp"
#include "support/fixtures.hpp"

namespace trevane::develop {
namespace {

// libjpeg on its own, with the settings encode_jpeg documents: baseline, optimised Huffman
// tables, 4:2:0, no extra markers.
std::vector<std::uint8_t> libjpeg_optimised(const Image8& img, int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(img.width());
  cinfo.image_height = static_cast<JDIMENSION>(img.height());
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.optimize_coding = TRUE;
  cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c)
    cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.row(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

Image8 filled(int w, int h, auto value) {
  Image8 img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img.at(x, y, c) = static_cast<std::uint8_t>(value(x, y, c));
  return img;
}

TEST(HuffmanTally, EncodedFilesAreLibjpegsOwnByteForByte) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  struct Case {
    const char* what;
    Image8 img;
  };
  Case cases[] = {
      {"photo-like", quantise(testing::synthetic_photo(203, 141, 3))},
      // Every coefficient large: the longest sizes, no zero runs.
      {"noise", filled(64, 48, [&](int, int, int) { return byte(rng); })},
      // Flat: every block all zeros but its DC, which then never changes.
      {"flat", filled(40, 24, [](int, int, int) { return 118; })},
      // A lone bright dot per block: runs of zeros past 16 before the highest coefficients.
      {"dots",
       filled(48, 32, [](int x, int y, int) { return x % 8 == 7 && y % 8 == 7 ? 255 : 0; })},
      // Steps between neighbouring blocks: DC differences of every sign and size.
      {"steps",
       filled(72, 40,
              [](int x, int y, int c) { return (x / 8 * 37 + y / 8 * 91 + c * 50) % 256; })},
      {"one pixel", filled(1, 1, [](int, int, int c) { return 40 * c; })},
      {"cut MCUs", quantise(testing::synthetic_photo(17, 9, 4))},
  };
  for (const Case& c : cases)
    for (const int quality : {1, 50, 90, 100})
      EXPECT_EQ(encode_jpeg(c.img, quality, std::nullopt), libjpeg_optimised(c.img, quality))
          << c.what << " at quality " << quality;
}

}  // namespace
}  // namespace trevane::develop
