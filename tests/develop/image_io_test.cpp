// Flat-file loading, orientation, the JPEG encoder and the atomic writer, with small files made
// here (their content known to the pixel) and the real orientation, PNG and WebP samples.
#include "develop/image_io.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <csignal>
#include <cmath>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "develop/options.hpp"
#include "develop/resample.hpp"
#include "develop/parallel.hpp"
#include "support/fixtures.hpp"

namespace trevane::develop {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

ExifBlock exif_with(std::uint16_t orientation, const char* datetime) {
  Exiv2::ExifData d;
  d["Exif.Image.Orientation"] = orientation;
  d["Exif.Image.DateTime"] = datetime;
  d["Exif.Photo.MakerNote"] = "private";
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, nullptr, 0, Exiv2::littleEndian, d);
  // Sized once: growing a 6-byte vector trips a false array-bounds warning in GCC 12 at -O2.
  static const std::uint8_t header[6] = {'E', 'x', 'i', 'f', 0, 0};
  ExifBlock block(sizeof header + blob.size());
  std::copy(std::begin(header), std::end(header), block.begin());
  std::copy(blob.begin(), blob.end(), block.begin() + sizeof header);
  return block;
}

std::optional<std::string> exif_tag(const ExifBlock& block, const char* key) {
  Exiv2::ExifData d;
  Exiv2::ExifParser::decode(d, block.data() + 6, static_cast<std::uint32_t>(block.size() - 6));
  auto it = d.findKey(Exiv2::ExifKey(key));
  return it == d.end() ? std::nullopt : std::optional(it->toString());
}

// A PNG through libpng's simplified writer: `format` is a PNG_FORMAT_* value.
Bytes png_file(int width, int height, std::uint32_t format, const void* pixels,
               const void* colormap = nullptr, int colormap_entries = 0) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  image.colormap_entries = static_cast<png_uint_32>(colormap_entries);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels, 0, colormap));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, colormap));
  out.resize(size);
  return out;
}

// The whole-buffer quantiser runs vectorised; it must give every value the byte the one-value
// rule gives, at the rounding boundaries and for values that are not photo values at all.
TEST(Quantise, BufferAgreesWithTheOneValueRule) {
  std::vector<float> values = {std::nanf(""), -INFINITY, INFINITY, -0.0f, -1e-9f, 1.0f, 1.5f,
                               255.0f, 1e30f, -1e30f, 0.5f / 255, 254.5f / 255};
  for (int k = 0; k <= 255; ++k)
    for (const float d : {-1e-6f, 0.0f, 1e-6f})
      values.push_back((k + 0.5f) / 255.0f + d);
  Image img(static_cast<int>(values.size()), 1);
  for (std::size_t i = 0; i < values.size(); ++i) img.data()[3 * i] = values[i];
  const Image8 q = quantise(img);
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(q.data()[3 * i], quantise8(values[i])) << values[i];
  EXPECT_EQ(quantise8(std::nanf("")), 0);
  EXPECT_EQ(quantise8(127.5f / 255.0f), 128);
  EXPECT_EQ(quantise8(127.49f / 255.0f), 127);
}

TEST(FileKinds, ClassifiesByTheLastExtensionInAnyCase) {
  struct Case {
    const char* name;
    bool raw, image;
  };
  const Case cases[] = {
      {"IMG_1.NEF", true, true}, {"img_1.nef", true, true},   {"a.CR3", true, true},
      {"a.dng", true, true},     {"a.Pef", true, true},       {"a.JPG", false, true},
      {"a.jpeg", false, true},   {"a.png", false, true},      {"a.WebP", false, true},
      {"a.tif", false, false},   {"a.nef.xmp", false, false}, {"a.jpg.nef", true, true},
      {"nef", false, false},     {"a.heic", false, false},    {"a.kdc", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_raw(c.name), c.raw) << c.name;
    EXPECT_EQ(is_image(c.name), c.image) << c.name;
  }
}

TEST(ApplyOrientation, TurnsStoredPixelsUpright) {
  // Stored 3 x 2 frame, pixels labelled a..f; each row of `upright` is what a viewer shows.
  //   a b c
  //   d e f
  Image8 stored(3, 2);
  const std::string labels = "abcdef";
  for (int i = 0; i < 6; ++i) stored.at(i % 3, i / 3, 0) = static_cast<std::uint8_t>(labels[i]);

  struct Case {
    int orientation;
    int width;
    const char* upright;
  };
  const Case cases[] = {
      {1, 3, "abcdef"}, {2, 3, "cbafed"}, {3, 3, "fedcba"}, {4, 3, "defabc"}, {5, 2, "adbecf"},
      {6, 2, "daebfc"}, {7, 2, "fcebda"}, {8, 2, "cfbead"}, {0, 3, "abcdef"}, {9, 3, "abcdef"},
  };
  for (const auto& c : cases) {
    const Image8 out = apply_orientation(stored.clone(), c.orientation);
    ASSERT_EQ(out.width(), c.width) << c.orientation;
    std::string got;
    for (int y = 0; y < out.height(); ++y)
      for (int x = 0; x < out.width(); ++x) got += static_cast<char>(out.at(x, y, 0));
    EXPECT_EQ(got, c.upright) << "orientation " << c.orientation;
    // Straight to floats, the same frame and values as turning then converting.
    const Image f = upright_float(stored, c.orientation);
    const Image expected = to_float(out);
    ASSERT_EQ(f.width(), expected.width());
    EXPECT_EQ(std::vector<float>(f.data(), f.data() + f.size()),
              std::vector<float>(expected.data(), expected.data() + expected.size()))
        << "orientation " << c.orientation;
  }
  // A frame of several blocks of rows either way comes back as stored when turned again by the
  // inverse orientation (6 and 8 undo each other, every other one undoes itself).
  Image8 big(19, 13);
  for (std::size_t i = 0; i < big.size(); ++i) big.data()[i] = static_cast<std::uint8_t>(i * 31);
  for (int o = 1; o <= 8; ++o) {
    const int inverse = o == 6 ? 8 : o == 8 ? 6 : o;
    const Image8 back = apply_orientation(apply_orientation(big.clone(), o), inverse);
    EXPECT_EQ(std::vector<std::uint8_t>(back.data(), back.data() + back.size()),
              std::vector<std::uint8_t>(big.data(), big.data() + big.size()))
        << "orientation " << o;
  }
}

// Runs reduce(stored, orientation, max_side), which gives {got, want}, over the reductions worth
// checking, and expects the two alike to the bit: in all 8 orientations, on one thread and on
// three (several bands), in a frame of several blocks, along a line whose short side keeps its
// size, and in a photo that already fits.
template <class Reduce>
void expect_reduced_to_the_bit(Reduce reduce) {
  const Image8 photo = quantise(testing::synthetic_photo(1031, 709, 5));
  Image8 line(300, 1);
  for (std::size_t i = 0; i < line.size(); ++i) line.data()[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    const Image8& stored;
    int max_side;
  };
  for (int threads : {1, 3}) {
    set_pixel_threads(threads);
    for (const Case c : {Case{photo, 800}, Case{photo, 1100}, Case{line, 100}})
      for (int o = 1; o <= 8; ++o) {
        const auto [got, want] = reduce(c.stored, o, c.max_side);
        ASSERT_EQ(got.width(), want.width()) << "orientation " << o;
        ASSERT_EQ(got.height(), want.height()) << "orientation " << o;
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
            << c.stored.width() << " wide to " << c.max_side << ", orientation " << o << ", "
            << threads << " threads";
      }
  }
  set_pixel_threads(1);
}

// Turned, converted and reduced row block by row block, as the whole photo turned, converted and
// then reduced gives it.
TEST(UprightFloatWithin, IsTheWholeUprightPhotoReducedToTheBit) {
  expect_reduced_to_the_bit([](const Image8& stored, int o, int max_side) {
    return std::pair{upright_float_within(stored, o, max_side),
                     fit_max_side(upright_float(stored, o), max_side)};
  });
}

// A JPEG larger than the working size is decoded at the DCT scale that still covers it, reduced
// row by row as it is decoded, and comes out as the photo decoded whole at that scale, turned,
// converted and reduced; one that fits, or whose short side keeps its size, comes whole as before.
TEST(LoadFlat, AJpegReducedAsItIsDecodedIsTheWholePhotoReducedToTheBit) {
  testing::TempDir dir;
  expect_reduced_to_the_bit([&](const Image8& stored, int o, int max_side) {
    const Bytes jpeg = encode_jpeg(stored, 92, exif_with(o, "2024:05:12 09:14:03"));
    write_bytes(dir / "p.jpg", jpeg);
    return std::pair{load_flat(dir / "p.jpg", max_side).image,
                     fit_max_side(upright_float(decode_flat(jpeg, max_side).image, o), max_side)};
  });
}

// The DCT scale is the smallest eighth whose longer side still reaches the working size, and the
// photo reduced from it has the size, and nearly the pixels, of the photo decoded whole.
TEST(LoadFlat, ALargeJpegIsDecodedAtTheSmallestScaleThatCoversTheWorkingSize) {
  const Image8 photo = quantise(testing::synthetic_photo(1600, 1067, 9));
  const Bytes jpeg = encode_jpeg(photo, 92, std::nullopt);
  const struct {
    int max_side;
    int decoded_width;
  } cases[] = {{800, 800}, {700, 800}, {801, 1000}, {1500, 1600}, {1600, 1600}, {0, 1600}};
  for (const auto& c : cases) {
    SCOPED_TRACE("to " + std::to_string(c.max_side));
    EXPECT_EQ(decode_flat(jpeg, c.max_side).image.width(), c.decoded_width);
    if (c.max_side == 0) continue;
    const Image scaled = fit_max_side(to_float(decode_flat(jpeg, c.max_side).image), c.max_side);
    const Image whole = fit_max_side(to_float(decode_jpeg(jpeg).image), c.max_side);
    ASSERT_EQ(scaled.width(), whole.width());
    ASSERT_EQ(scaled.height(), whole.height());
    double squared = 0;
    for (std::size_t i = 0; i < scaled.size(); ++i) {
      const double d = double(scaled.data()[i]) - double(whole.data()[i]);
      squared += d * d;
    }
    const double psnr = 10 * std::log10(double(scaled.size()) / std::max(squared, 1e-12));
    EXPECT_GT(psnr, 34.0);  // a shifted or mis-scaled decode falls far below
  }
}

TEST(LoadFlat, JpegWithOrientation6ComesBackTurnedClockwiseAndUpright) {
  testing::TempDir dir;
  // Stored landscape: left half red, right half blue. Turned clockwise, red is on top.
  Image8 stored(64, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      stored.at(x, y, 0) = x < 32 ? 220 : 20;
      stored.at(x, y, 2) = x < 32 ? 20 : 220;
    }
  write_bytes(dir / "IMG_6.jpg", encode_jpeg(stored, 95, exif_with(6, "2024:05:12 09:14:03")));

  const Loaded loaded = load_flat(dir / "IMG_6.jpg");
  ASSERT_EQ(loaded.image.width(), 32);
  ASSERT_EQ(loaded.image.height(), 64);
  EXPECT_GT(loaded.image.at(16, 8, 0), 0.75f);
  EXPECT_LT(loaded.image.at(16, 8, 2), 0.2f);
  EXPECT_GT(loaded.image.at(16, 56, 2), 0.75f);
  EXPECT_LT(loaded.image.at(16, 56, 0), 0.2f);

  ASSERT_TRUE(loaded.exif);
  EXPECT_EQ(exif_tag(*loaded.exif, "Exif.Image.Orientation"), "1");
  EXPECT_EQ(exif_tag(*loaded.exif, "Exif.Photo.DateTimeOriginal"), "2024:05:12 09:14:03");
  EXPECT_EQ(exif_tag(*loaded.exif, "Exif.Photo.DateTimeDigitized"), "2024:05:12 09:14:03");
  EXPECT_FALSE(exif_tag(*loaded.exif, "Exif.Photo.MakerNote"));
}

// The decoded pixels a load keeps stand for quantise(image): exactly, for every byte value, turned
// upright with the photo, and only while the float image is their plain conversion (a photo
// reduced as it loads keeps none). A load that keeps no pixels gives the same floats to the bit,
// converted row by row as decoded or from a whole turned copy, on one thread or two.
TEST(LoadFlat, KeptPixelsAreWhatQuantisingTheImageGives) {
  testing::TempDir dir;
  Image8 all(256, 1);
  for (int v = 0; v < 256; ++v)
    for (int c = 0; c < 3; ++c) all.at(v, 0, c) = static_cast<std::uint8_t>(v);
  const Image8 back = quantise(to_float(all));
  EXPECT_EQ(std::vector<std::uint8_t>(back.data(), back.data() + back.size()),
            std::vector<std::uint8_t>(all.data(), all.data() + all.size()));

  Image8 stored(48, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x)
      for (int c = 0; c < 3; ++c) stored.at(x, y, c) = static_cast<std::uint8_t>(x * 5 + y * c);
  write_bytes(dir / "up.jpg", encode_jpeg(stored, 90, exif_with(1, "2024:05:12 09:14:03")));
  write_bytes(dir / "turned.jpg", encode_jpeg(stored, 90, exif_with(6, "2024:05:12 09:14:03")));
  write_bytes(dir / "plain.png", encode_png(stored));
  for (const char* name : {"up.jpg", "turned.jpg", "plain.png"}) {
    const Loaded loaded = load_flat(dir / name);
    ASSERT_TRUE(loaded.pixels8) << name;
    const Image8 q = quantise(loaded.image);
    EXPECT_EQ(std::vector<std::uint8_t>(loaded.pixels8->data(),
                                        loaded.pixels8->data() + loaded.pixels8->size()),
              std::vector<std::uint8_t>(q.data(), q.data() + q.size()))
        << name;
    for (const int threads : {1, 2}) {
      set_pixel_threads(threads);
      const Loaded floats = load_flat(dir / name, 0, Keep::floats_only);
      set_pixel_threads(1);
      EXPECT_FALSE(floats.pixels8) << name;
      ASSERT_EQ(floats.image.width(), loaded.image.width()) << name;
      ASSERT_EQ(floats.image.size(), loaded.image.size()) << name;
      EXPECT_EQ(std::memcmp(floats.image.data(), loaded.image.data(),
                            loaded.image.size() * sizeof(float)),
                0)
          << name << " on " << threads << " threads";
    }
  }
  EXPECT_EQ(load_flat(dir / "turned.jpg").pixels8->width(), 32);
  EXPECT_FALSE(load_flat(dir / "up.jpg", 40).pixels8);
}

TEST(LoadFlat, FileWithoutExifGivesNoExif) {
  testing::TempDir dir;
  write_bytes(dir / "a.jpg", encode_jpeg(Image8(8, 8, 128), 90, std::nullopt));
  const Loaded loaded = load_flat(dir / "a.jpg");
  EXPECT_FALSE(loaded.exif);
  EXPECT_FALSE(loaded.exif_warning);
  EXPECT_NEAR(loaded.image.at(3, 3, 1), 128.0f / 255.0f, 2.0f / 255.0f);
}

// EXIF that cannot be read (a TIFF header over nonsense) does not stop the photo, but its loss is
// said rather than swallowed.
TEST(LoadFlat, UnreadableExifIsSaid) {
  testing::TempDir dir;
  ExifBlock broken{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0x7F};
  broken.resize(64, 0xEE);
  write_bytes(dir / "a.jpg", encode_jpeg(Image8(8, 8, 128), 90, broken));
  const Loaded loaded = load_flat(dir / "a.jpg");
  EXPECT_FALSE(loaded.exif);
  EXPECT_EQ(loaded.exif_warning,
            "données EXIF de l'original illisibles — photo exportée sans elles");
}

// The PNG without its chunks of the given type (libpng's simplified writer marks linear data with
// gAMA 1, which the decoder then honours).
Bytes without_chunk(Bytes png, const char* type) {
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::size_t length = (std::size_t(png[pos]) << 24) | (std::size_t(png[pos + 1]) << 16) |
                               (std::size_t(png[pos + 2]) << 8) | png[pos + 3];
    if (std::memcmp(png.data() + pos + 4, type, 4) == 0)
      png.erase(png.begin() + static_cast<std::ptrdiff_t>(pos),
                png.begin() + static_cast<std::ptrdiff_t>(pos + length + 12));
    else
      pos += length + 12;
  }
  return png;
}

TEST(DecodePng, ConvertsEveryLayoutToRgbWithoutCompositing) {
  const std::uint8_t grey[] = {77};
  const std::uint8_t grey_alpha[] = {77, 0};
  const std::uint8_t rgba[] = {10, 20, 30, 0};
  // High byte 0x10, low byte 0xFF: keeping the high byte gives 16, scaling would give 17.
  const std::uint16_t rgb16[] = {0x10FF, 0x80FF, 0xFF00};
  const std::uint8_t palette_index[] = {1};
  const std::uint8_t palette[] = {0, 0, 0, 200, 100, 50};

  struct Case {
    const char* name;
    Bytes file;
    std::array<int, 3> want;
  };
  const Case cases[] = {
      {"grey", png_file(1, 1, PNG_FORMAT_GRAY, grey), {77, 77, 77}},
      {"grey + transparent alpha", png_file(1, 1, PNG_FORMAT_GA, grey_alpha), {77, 77, 77}},
      {"RGBA, fully transparent", png_file(1, 1, PNG_FORMAT_RGBA, rgba), {10, 20, 30}},
      {"16-bit RGB",
       without_chunk(png_file(1, 1, PNG_FORMAT_LINEAR_RGB, rgb16), "gAMA"),
       {0x10, 0x80, 0xFF}},
      {"palette",
       png_file(1, 1, PNG_FORMAT_RGB_COLORMAP, palette_index, palette, 2),
       {200, 100, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded8 d = decode_flat(c.file);
    ASSERT_EQ(d.image.width(), 1);
    ASSERT_EQ(d.image.height(), 1);
    EXPECT_EQ(d.image.at(0, 0, 0), c.want[0]);
    EXPECT_EQ(d.image.at(0, 0, 1), c.want[1]);
    EXPECT_EQ(d.image.at(0, 0, 2), c.want[2]);
    EXPECT_FALSE(d.exif);
  }
}

// A header that claims a size no photo has; its data is cut off right after the header.
Bytes jpeg_claiming(int width, int height) {
  Bytes jpeg = encode_jpeg(Image8(16, 16, 100), 90, std::nullopt);
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    if (jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      break;
    }
    i += 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
  }
  return jpeg;
}

Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
  const std::uint8_t px[3] = {1, 2, 3};
  Bytes png = png_file(1, 1, PNG_FORMAT_RGB, px);
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  // The IHDR checksum must match, or libpng stops before the size is even looked at.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return png;
}

TEST(LoadImage, BadFilesFailWithAClearMessage) {
  testing::TempDir dir;
  const Bytes jpeg = encode_jpeg(quantise(testing::synthetic_photo(96, 64)), 90, std::nullopt);
  const std::uint8_t px[3] = {1, 2, 3};
  const Bytes png = png_file(1, 1, PNG_FORMAT_RGB, px);
  const Bytes text = {'n', 'o', 't', 'e', 's', '\n'};
  Bytes noise(4096);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 7 + 3);

  struct Case {
    const char* file;
    std::optional<Bytes> content;  // absent: the file does not exist
    const char* message;
  };
  const Case cases[] = {
      {"IMG_1.jpg", Bytes{}, "Fichier vide : IMG_1.jpg"},
      {"IMG_2.NEF", Bytes{}, "Fichier vide : IMG_2.NEF"},
      {"IMG_3.jpg", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2),
       "Image illisible (JPEG tronqué) : IMG_3.jpg"},
      {"notes.jpg", text, "Image illisible (ni JPEG, ni PNG, ni WebP) : notes.jpg"},
      {"IMG_4.png", Bytes(png.begin(), png.begin() + 40),
       "Image illisible (PNG tronqué) : IMG_4.png"},
      {"IMG_5.nef", noise, "RAW illisible (format non reconnu) : IMG_5.nef"},
      {"huge.jpg", jpeg_claiming(65000, 65000),
       "Image trop grande (65000 × 65000 pixels) : huge.jpg"},
      {"huge.png", png_claiming(100000, 100000),
       "Image trop grande (100000 × 100000 pixels) : huge.png"},
      {"gone.jpg", std::nullopt, "Fichier introuvable : gone.jpg"},
  };
  // Also reduced as it loads, on two threads: a JPEG then fails midway through the reduction.
  set_pixel_threads(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.content) write_bytes(dir / c.file, *c.content);
    for (bool adjust : {true, false})
      for (int max_side : {0, 40}) {
        DevelopOptions options;
        options.adjust_enabled = adjust;
        try {
          load_image(dir / c.file, options, max_side);
          ADD_FAILURE() << "no error";
        } catch (const ImageError& e) {
          EXPECT_STREQ(e.what(), c.message);
        }
      }
  }
  set_pixel_threads(1);
}

TEST(DecodeJpeg, DamagedEntropyDataFails) {
  Bytes jpeg = encode_jpeg(quantise(testing::synthetic_photo(128, 96)), 90, std::nullopt);
  // A marker in the middle of the scan: libjpeg would only warn and paint the rest grey.
  jpeg[jpeg.size() / 2] = 0xFF;
  jpeg[jpeg.size() / 2 + 1] = 0xD3;
  EXPECT_THROW(decode_jpeg(jpeg), ImageError);
}

TEST(PeekSize, ReadsTheDeclaredSizeWithoutDecoding) {
  const Image8 img = quantise(testing::synthetic_photo(37, 23));
  const Bytes png = encode_png(img);
  // The PNG encoder is lossless.
  const Image8 back = decode_png(png).image;
  ASSERT_EQ(back.size(), img.size());
  EXPECT_TRUE(std::equal(img.data(), img.data() + img.size(), back.data()));

  const std::pair<Bytes, std::pair<int, int>> declared[] = {
      {encode_jpeg(img, 90, std::nullopt), {37, 23}},
      {png, {37, 23}},
      {encode_webp(img, 80), {37, 23}},
      // Sizes no decoder would accept are still reported, so the caller can word its refusal.
      {jpeg_claiming(65000, 65000), {65000, 65000}},
      {png_claiming(100000, 100000), {100000, 100000}},
  };
  for (const auto& [bytes, size] : declared) {
    const ImageSize s = peek_size(bytes);
    EXPECT_EQ(s.width, size.first);
    EXPECT_EQ(s.height, size.second);
  }
  EXPECT_THROW(peek_size(Bytes(png.begin(), png.begin() + 20)), ImageError);
  EXPECT_THROW(peek_size(Bytes{'n', 'o', 'n'}), ImageError);
  EXPECT_THROW(peek_size(Bytes{}), ImageError);
}

TEST(EncodeJpeg, WritesBaseline420WithTheExifBlock) {
  const Image8 img = quantise(testing::synthetic_photo(120, 80));
  const ExifBlock exif = exif_with(1, "2024:01:01 00:00:00");
  const Bytes jpeg = encode_jpeg(img, 90, exif);

  // Walk the markers: APP1 carries our block unchanged, SOF0 (baseline) with Y 2x2, Cb/Cr 1x1.
  std::optional<Bytes> app1;
  bool baseline = false;
  std::vector<int> sampling;
  for (std::size_t i = 2; i + 4 <= jpeg.size() && jpeg[i + 1] != 0xDA;) {
    const std::size_t len = (jpeg[i + 2] << 8) | jpeg[i + 3];
    if (jpeg[i + 1] == 0xE1) app1 = Bytes(jpeg.begin() + i + 4, jpeg.begin() + i + 2 + len);
    if (jpeg[i + 1] == 0xC0) {
      baseline = true;
      for (int c = 0; c < jpeg[i + 9]; ++c) sampling.push_back(jpeg[i + 11 + 3 * c]);
    }
    i += 2 + len;
  }
  EXPECT_EQ(app1, exif);
  EXPECT_TRUE(baseline);
  EXPECT_EQ(sampling, (std::vector<int>{0x22, 0x11, 0x11}));

  const Decoded8 back = decode_jpeg(jpeg);
  ASSERT_EQ(back.image.width(), 120);
  ASSERT_EQ(back.image.height(), 80);
  double err = 0;
  for (std::size_t i = 0; i < img.size(); ++i)
    err += std::abs(img.data()[i] - back.image.data()[i]);
  EXPECT_LT(err / img.size(), 4.0);
  EXPECT_EQ(back.exif, exif);

  EXPECT_FALSE(decode_jpeg(encode_jpeg(img, 90, std::nullopt)).exif);
  EXPECT_LT(encode_jpeg(img, 40, std::nullopt).size(), encode_jpeg(img, 95, std::nullopt).size());
}

// A file is read in one piece of the size it shows, then on to its end: what a pipe (which shows
// no size) or a file still growing holds past that size is kept too.
TEST(ReadFile, TakesEveryByteWhateverSizeTheFileShows) {
  testing::TempDir dir;
  auto pattern = [](std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
    return b;
  };
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{200003}}) {
    write_bytes(dir / "photo.jpg", pattern(n));
    EXPECT_EQ(read_file(dir / "photo.jpg"), pattern(n)) << n;
  }
  const fs::path pipe = dir / "pipe.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const Bytes streamed = pattern(150001);
  // A reader that stopped early leaves the writer failing, not the test program killed.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] { write_bytes(pipe, streamed); });
  const Bytes got = read_file(pipe);
  writer.join();
  std::signal(SIGPIPE, previous);
  EXPECT_EQ(got, streamed);
}

TEST(WriteFileAtomic, WritesWholeFilesAndLeavesNoTemporaryOnFailure) {
  testing::TempDir dir;
  const Bytes content = {1, 2, 3, 4, 5};
  const fs::path nested = dir / "_developed" / "day1" / "IMG_1.jpg";
  write_file_atomic(nested, content);
  EXPECT_EQ(read_file(nested), content);
  write_file_atomic(nested, Bytes{9});
  EXPECT_EQ(read_file(nested), Bytes{9});
  EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()),
            1);
  // The longest name the file system takes is written like any other.
  const fs::path longest = dir / "long" / (std::string(251, 'n') + ".jpg");
  write_file_atomic(longest, content);
  EXPECT_EQ(read_file(longest), content);

  // A folder where the file should go, and a file where a folder should go.
  fs::create_directories(dir / "out" / "IMG_2.jpg");
  write_bytes(dir / "blocker", Bytes{0});
  for (const fs::path& dest : {dir / "out" / "IMG_2.jpg", dir / "blocker" / "IMG_3.jpg"}) {
    SCOPED_TRACE(dest.string());
    EXPECT_THROW(write_file_atomic(dest, content), ImageError);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);

  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directories(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    try {
      write_file_atomic(dir / "locked" / "IMG_4.jpg", content);
      ADD_FAILURE() << "no error";
    } catch (const ImageError& e) {
      EXPECT_STREQ(e.what(), "Écriture impossible (accès refusé) : IMG_4.jpg");
    }
    EXPECT_TRUE(fs::is_empty(dir / "locked"));
    fs::permissions(dir / "locked", fs::perms::owner_all);
  }
}

// The sample set shows the same scene under each orientation value, stored so that applying the
// tag makes every one of them look like the untagged file.
TEST(LoadFlat, RealOrientationSamplesAllComeOutAlike) {
  TREVANE_REQUIRE_FIXTURES(fixtures);
  for (const char* kind : {"Landscape", "Portrait"}) {
    const auto dir = fixtures / "metadata" / "orientation";
    const Loaded reference = load_flat(dir / (std::string(kind) + "_1.jpg"));
    for (int o = 0; o <= 8; ++o) {
      const std::string name = std::string(kind) + "_" + std::to_string(o) + ".jpg";
      SCOPED_TRACE(name);
      const Loaded l = load_flat(dir / name);
      ASSERT_EQ(l.image.width(), reference.image.width());
      ASSERT_EQ(l.image.height(), reference.image.height());
      // Compare on a coarse grid: the samples were re-encoded separately, so pixels differ a
      // little, but a wrong turn moves whole regions.
      double diff = 0;
      int n = 0;
      for (int y = 0; y < l.image.height(); y += 50)
        for (int x = 0; x < l.image.width(); x += 50, ++n)
          diff += std::abs(l.image.at(x, y, 1) - reference.image.at(x, y, 1));
      EXPECT_LT(diff / n, 0.03);
      ASSERT_TRUE(l.exif);
      EXPECT_EQ(exif_orientation(*l.exif), 1);
    }
  }
}

TEST(LoadFlat, RealPngAndWebpCarryTheirExif) {
  TREVANE_REQUIRE_FIXTURES(fixtures);
  const auto meta = fixtures / "metadata";

  const Loaded after_idat =
      load_flat(meta / "png_exif" / "mei_sampleWithExifData_eXIf_after_IDAT.png");
  ASSERT_TRUE(after_idat.exif);
  EXPECT_EQ(exif_tag(*after_idat.exif, "Exif.Photo.DateTimeOriginal"),
            exif_tag(*after_idat.exif, "Exif.Image.DateTime"));
  EXPECT_TRUE(load_flat(meta / "png_exif" / "mei_issue280_photo_eXIf.png").exif);

  const Loaded webp = load_flat(meta / "webp_exif" / "mei_Nikon_CoolpixP7000_orient6.webp");
  EXPECT_EQ(webp.image.width(), 2736);
  EXPECT_EQ(webp.image.height(), 3648);
  ASSERT_TRUE(webp.exif);
  EXPECT_EQ(exif_orientation(*webp.exif), 1);
  EXPECT_EQ(exif_tag(*webp.exif, "Exif.Photo.ExposureTime"), "10/8110");

  // Chunk checksums all wrong: refused like any damaged file, not read half-way.
  EXPECT_THROW(load_flat(meta / "png_exif" / "nomexif_vivo_eXIf_1x1.png"), ImageError);
}

}  // namespace
}  // namespace trevane::develop
