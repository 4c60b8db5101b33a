#include "develop/colour_management.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <string>
#include <thread>
#include <vector>

#include "develop/exif.hpp"
#include "develop/image_io.hpp"
#include "develop/options.hpp"
#include "develop/pipeline.hpp"
#include "support/colour_files.hpp"
#include "support/fixtures.hpp"

namespace trevane::develop {
namespace {

using testing::Bytes;

// A photo with strong colours (the synthetic photo's, pushed further from grey), where Adobe RGB
// and sRGB values lie furthest apart.
Image8 colourful(int w = 96, int h = 64) {
  Image img = testing::synthetic_photo(w, h, 5);
  for (std::size_t i = 0; i < img.pixel_count(); ++i) {
    float* p = img.data() + 3 * i;
    const float m = (p[0] + p[1] + p[2]) / 3;
    for (int c = 0; c < 3; ++c) p[c] = std::clamp(m + 1.6f * (p[c] - m), 0.0f, 1.0f);
  }
  return quantise(img);
}

int p95_difference(const Image8& a, const Image8& b) {
  std::vector<int> d(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) d[i] = std::abs(int(a.data()[i]) - int(b.data()[i]));
  std::sort(d.begin(), d.end());
  return d[d.size() * 95 / 100];
}

double mean_saturation(const Image8& img) {
  double sum = 0;
  for (std::size_t i = 0; i < img.pixel_count(); ++i) {
    const std::uint8_t* p = img.data() + 3 * i;
    sum += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
  }
  return sum / static_cast<double>(img.pixel_count());
}

Bytes bytes_of(std::span<const std::uint8_t> s) {
  return Bytes(s.begin(), s.end());
}

// A gray-space profile: well formed, but not for RGB pixels.
Bytes grey_profile() {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  Bytes out(n);
  cmsSaveProfileToMem(p, out.data(), &n);
  cmsCloseProfile(p);
  cmsFreeToneCurve(curve);
  return out;
}

TEST(ColourManagedInput, AdobeRgbFilesDecodeToTheirSrgbOriginal) {
  const Image8 original = colourful();
  const auto adobe = adobe_rgb_icc_profile();
  const Image8 stored = testing::from_srgb(original, adobe);
  // What the fault looks like: the Adobe RGB values read as sRGB are duller and far off.
  ASSERT_GT(p95_difference(stored, original), 12);
  ASSERT_LT(mean_saturation(stored), 0.9 * mean_saturation(original));

  struct Case {
    const char* name;
    Bytes file;
    int tolerance;  // two 8-bit conversions; for the JPEGs, chroma subsampling on top
  };
  const Bytes exif = testing::adobe_rgb_exif();
  const Case cases[] = {
      {"JPEG with the profile", encode_jpeg(stored, 100, std::nullopt, adobe), 5},
      {"JPEG with EXIF R03 only", encode_jpeg(stored, 100, exif), 5},
      {"PNG with iCCP", testing::png_with_colour(stored, adobe), 2},
      {"WebP with ICCP", testing::webp_with_icc(stored, adobe), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded8 d = decode_flat(c.file);
    EXPECT_FALSE(d.colour_warning);
    EXPECT_LE(p95_difference(d.image, original), c.tolerance);
    EXPECT_NEAR(mean_saturation(d.image) / mean_saturation(original), 1.0, 0.02);
  }
}

TEST(ColourManagedInput, SrgbAndUntaggedFilesKeepTheirPixels) {
  const Image8 original = colourful(40, 30);
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"PNG without colour chunks", testing::png_with_colour(original, {})},
      {"PNG with an sRGB chunk", testing::png_with_colour(original, {}, std::nullopt, true)},
      {"PNG with gAMA 1/2.2", testing::png_with_colour(original, {}, 0.45455)},
      {"PNG with an sRGB profile", testing::png_with_colour(original, srgb_icc_profile())},
      {"WebP with an sRGB profile", testing::webp_with_icc(original, srgb_icc_profile())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded8 d = decode_flat(c.file);
    EXPECT_FALSE(d.colour_warning);
    EXPECT_EQ(0, std::memcmp(d.image.data(), original.data(), original.size()));
  }
}

TEST(ColourManagedInput, PngGammaOtherThanSrgbIsHonoured) {
  // Linear light stored as is (file gamma 1): mid-grey 0.5 linear shows as sRGB 188.
  const Image8 linear_grey(8, 8, 128);
  const Decoded8 d = decode_flat(testing::png_with_colour(linear_grey, {}, 1.0));
  EXPECT_FALSE(d.colour_warning);
  EXPECT_NEAR(d.image.data()[0], 188, 2);
}

TEST(ColourManagedInput, UnusableProfilesFallBackToSrgbWithOneWarning) {
  const Image8 original = colourful(40, 30);
  Bytes garbage(600, 0x5A);
  Bytes truncated = bytes_of(adobe_rgb_icc_profile());
  truncated.resize(truncated.size() / 2);
  Bytes lying_count = bytes_of(adobe_rgb_icc_profile());
  std::fill_n(lying_count.begin() + 128, 4, 0xFF);  // a tag table of 4 billion entries
  const Bytes grey = grey_profile();
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"JPEG, garbage profile", encode_jpeg(original, 100, std::nullopt, garbage)},
      {"JPEG, truncated profile", encode_jpeg(original, 100, std::nullopt, truncated)},
      {"JPEG, 4 billion tags", encode_jpeg(original, 100, std::nullopt, lying_count)},
      {"JPEG, grey profile on RGB", encode_jpeg(original, 100, std::nullopt, grey)},
      {"WebP, garbage profile", testing::webp_with_icc(original, garbage)},
      {"WebP, truncated profile", testing::webp_with_icc(original, truncated)},
  };
  const Bytes plain = encode_jpeg(original, 100, std::nullopt);
  const Image8 plain_pixels = decode_flat(plain).image;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded8 d = decode_flat(c.file);
    ASSERT_TRUE(d.colour_warning);
    EXPECT_NE(d.colour_warning->find("sRGB"), std::string::npos);
    const Image8& want = c.name[0] == 'J' ? plain_pixels : original;
    EXPECT_EQ(0, std::memcmp(d.image.data(), want.data(), want.size()));
  }
  // A JPEG whose profile segments are out of sequence cannot be put together.
  Bytes split = encode_jpeg(original, 100, std::nullopt, adobe_rgb_icc_profile());
  const std::uint8_t tag[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  auto at = std::search(split.begin(), split.end(), std::begin(tag), std::end(tag));
  ASSERT_NE(at, split.end());
  at[12] = 2;  // segment 2 of 1
  const Decoded8 d = decode_flat(split);
  EXPECT_TRUE(d.colour_warning);
  EXPECT_EQ(original.width(), d.image.width());
}

TEST(ColourManagedInput, BuildsEachConversionOnceForManyThreads) {
  ColourTag tag;
  tag.icc = bytes_of(adobe_rgb_icc_profile());
  const ColourDecision first = decide_colour(tag);
  ASSERT_TRUE(first.conversion);
  EXPECT_EQ(first.conversion.get(), decide_colour(tag).conversion.get());
  const Image8 stored = testing::from_srgb(colourful(), adobe_rgb_icc_profile());
  const Image8 want = [&] {
    Image8 copy = stored.clone();
    first.conversion->apply(copy.data(), copy.pixel_count());
    return copy;
  }();
  std::vector<Image8> results;
  for (int i = 0; i < 8; ++i) results.push_back(stored.clone());
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back(
        [&r, &tag] { decide_colour(tag).conversion->apply(r.data(), r.pixel_count()); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(0, std::memcmp(r.data(), want.data(), want.size()));
}

// The JPEG's ICC profile, put together from its APP2 segments (one, for a small profile).
Bytes embedded_profile(const Bytes& jpeg) {
  const std::uint8_t tag[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  auto at = std::search(jpeg.begin(), jpeg.end(), std::begin(tag), std::end(tag));
  if (at == jpeg.end()) return {};
  const std::size_t length = (std::size_t(at[-2]) << 8) | at[-1];
  return Bytes(at + 14, at + static_cast<std::ptrdiff_t>(length) - 2);
}

TEST(ColourManagedOutput, ExportedJpegSaysSrgb) {
  DevelopOptions options;
  const Bytes adobe_exif = testing::adobe_rgb_exif();
  const auto exif = sanitize_exif(adobe_exif);
  ASSERT_TRUE(exif);
  const Bytes jpeg = export_jpeg_bytes(to_float(colourful()), options, exif);

  const Bytes profile = embedded_profile(jpeg);
  ASSERT_FALSE(profile.empty());
  EXPECT_LT(profile.size(), 1024u);
  ColourTag tag;
  tag.icc = profile;
  const ColourDecision read_back = decide_colour(tag);
  EXPECT_FALSE(read_back.conversion);  // recognised as sRGB
  EXPECT_FALSE(read_back.warning);
  // Dated once for all, not when this process built it: the same photo gives the same file.
  const std::uint8_t date[12] = {0x07, 0xEB, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(date), std::end(date), profile.begin() + 24));

  Exiv2::ExifData data;
  const auto tiff = std::span<const std::uint8_t>(*exif).subspan(6);
  Exiv2::ExifParser::decode(data, tiff.data(), static_cast<std::uint32_t>(tiff.size()));
  auto space = data.findKey(Exiv2::ExifKey("Exif.Photo.ColorSpace"));
  ASSERT_NE(space, data.end());
  EXPECT_EQ(1, space->toLong(0));
  EXPECT_FALSE(exif_declares_adobe_rgb(*exif));
  EXPECT_TRUE(exif_declares_adobe_rgb(adobe_exif));
}

TEST(ColourManagedOutput, ExportedJpegSaysSrgbInItsExifWithOrWithoutSourceExif) {
  // A photo from a source without EXIF (a PNG, a stripped JPEG) and one from an Adobe RGB camera
  // JPEG both leave with ColorSpace 1 in the EXIF actually written, sized to the output.
  DevelopOptions options;
  options.max_side = 40;
  const Bytes adobe_exif = testing::adobe_rgb_exif();
  for (const std::optional<ExifBlock>& source :
       {std::optional<ExifBlock>{}, sanitize_exif(adobe_exif)}) {
    const Bytes jpeg = export_jpeg_bytes(to_float(colourful()), options, source);
    const Decoded8 back = decode_jpeg(jpeg);
    ASSERT_TRUE(back.exif) << (source ? "camera EXIF" : "no EXIF");
    ASSERT_GE(back.exif->size(), 14u);
    Exiv2::ExifData data;
    const auto tiff = std::span<const std::uint8_t>(*back.exif).subspan(6);
    Exiv2::ExifParser::decode(data, tiff.data(), static_cast<std::uint32_t>(tiff.size()));
    auto space = data.findKey(Exiv2::ExifKey("Exif.Photo.ColorSpace"));
    ASSERT_NE(space, data.end());
    EXPECT_EQ(1, space->toLong(0));
    auto width = data.findKey(Exiv2::ExifKey("Exif.Photo.PixelXDimension"));
    ASSERT_NE(width, data.end());
    EXPECT_EQ(back.image.width(), width->toLong(0));
    EXPECT_FALSE(exif_declares_adobe_rgb(*back.exif));
  }
}

TEST(ColourManagedInput, ExifMarksAdobeRgbEitherWayCamerasWriteIt) {
  const auto block = [](std::uint16_t space, const char* index, Exiv2::ByteOrder order) {
    Exiv2::ExifData data;
    data["Exif.Image.Make"] = "Test";
    data["Exif.Photo.ColorSpace"] = space;
    if (index) data["Exif.Iop.InteroperabilityIndex"] = index;
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, nullptr, 0, order, data);
    Bytes out(6 + blob.size());
    std::memcpy(out.data(), "Exif\0\0", 6);
    std::memcpy(out.data() + 6, blob.data(), blob.size());
    return out;
  };
  for (const auto order : {Exiv2::littleEndian, Exiv2::bigEndian}) {
    EXPECT_TRUE(exif_declares_adobe_rgb(block(0xFFFF, "R03", order)));
    EXPECT_TRUE(exif_declares_adobe_rgb(block(2, nullptr, order)));
    EXPECT_FALSE(exif_declares_adobe_rgb(block(1, "R98", order)));
    EXPECT_FALSE(exif_declares_adobe_rgb(block(0xFFFF, "R98", order)));
    EXPECT_FALSE(exif_declares_adobe_rgb(block(1, "R03", order)));
  }
}

}  // namespace
}  // namespace trevane::develop
