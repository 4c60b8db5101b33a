// EXIF sanitising, size update, brightness value and orientation, on blocks built with Exiv2 so
// that each case holds exactly the tags it is about, and on real camera files.
#include "develop/exif.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <exiv2/exiv2.hpp>
#include <functional>
#include <string>

#include "develop/image_io.hpp"
#include "support/fixtures.hpp"

namespace trevane::develop {
namespace {

// In a JPEG APP1 segment these six bytes come before the TIFF structure. The helpers below add
// them when building a block and skip them when parsing one.
const std::uint8_t kApp1Header[6] = {'E', 'x', 'i', 'f', 0, 0};

// A bare TIFF structure with the given tags (Exiv2 chooses the layout).
std::vector<std::uint8_t> tiff_with(const std::function<void(Exiv2::ExifData&)>& fill) {
  Exiv2::ExifData data;
  fill(data);
  Exiv2::Blob blob;
  // The null pointer and zero size mean there is no earlier block to update, so Exiv2 writes a new
  // one. The byte order is recorded in the TIFF header, which lets the decoder find it without
  // being told.
  Exiv2::ExifParser::encode(blob, nullptr, 0, Exiv2::bigEndian, data);
  return blob;
}

ExifBlock app1_with(const std::function<void(Exiv2::ExifData&)>& fill) {
  ExifBlock block(std::begin(kApp1Header), std::end(kApp1Header));
  const auto tiff = tiff_with(fill);
  block.insert(block.end(), tiff.begin(), tiff.end());
  return block;
}

Exiv2::ExifData parse(const ExifBlock& block) {
  // 14 bytes are the 6-byte prefix plus the 8-byte TIFF header. EXPECT is used because ASSERT
  // cannot return from a function that yields a value.
  EXPECT_GE(block.size(), 14u);
  EXPECT_TRUE(std::equal(std::begin(kApp1Header), std::end(kApp1Header), block.begin()));
  Exiv2::ExifData data;
  // Decoding starts after the prefix, since Exiv2 expects the data to begin at the TIFF header.
  Exiv2::ExifParser::decode(data, block.data() + 6, static_cast<std::uint32_t>(block.size() - 6));
  return data;
}

// Returns nullopt for an absent tag, so EXPECT_FALSE can check removal. toString gives the raw
// value, such as "1" or "1/500", and not Exiv2's readable interpretation.
std::optional<std::string> tag(const Exiv2::ExifData& data, const std::string& key) {
  auto it = data.findKey(Exiv2::ExifKey(key));
  if (it == data.end()) return std::nullopt;
  return it->toString();
}

bool has_group(const Exiv2::ExifData& data, const std::string& group) {
  for (const auto& d : data)
    if (d.groupName() == group) return true;
  return false;
}

// Mixes tags that must survive sanitising (camera, exposure, GPS) with ones that must go: the
// maker note, the Iop and Thumbnail groups, and an undefined tag.
void camera_tags(Exiv2::ExifData& d) {
  d["Exif.Image.Make"] = "Canon";
  // The cast selects Exiv2's unsigned short type, the one EXIF prescribes for this tag; a plain
  // int would be stored as a different type.
  d["Exif.Image.Orientation"] = static_cast<std::uint16_t>(6);
  d["Exif.Image.DateTime"] = "2024:05:12 09:14:03";
  d["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 500);
  d["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
  d["Exif.Photo.ISOSpeedRatings"] = static_cast<std::uint16_t>(400);
  d["Exif.Photo.MakerNote"] = "private camera data";
  d["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  d["Exif.Iop.InteroperabilityIndex"] = "R98";
  d["Exif.Thumbnail.Compression"] = static_cast<std::uint16_t>(6);
  d["Exif.Thumbnail.XResolution"] = Exiv2::URational(72, 1);
  Exiv2::ExifKey unknown(0xC7A5, "Image");  // no standard defines it
  Exiv2::UShortValue v;
  v.value_.push_back(7);
  // Exiv2 clones the value, so the local v may go out of scope afterwards.
  d.add(unknown, &v);
}

TEST(SanitizeExif, KeepsStandardTagsOnlyAndMakesTheBlockUpright) {
  const auto out = sanitize_exif(app1_with(camera_tags));
  ASSERT_TRUE(out);
  const auto d = parse(*out);
  // The source says 6, a rotated image, and the result must say 1.
  EXPECT_EQ(tag(d, "Exif.Image.Orientation"), "1");
  EXPECT_EQ(tag(d, "Exif.Image.Make"), "Canon");
  EXPECT_EQ(tag(d, "Exif.Photo.ExposureTime"), "1/500");
  EXPECT_EQ(tag(d, "Exif.GPSInfo.GPSLatitudeRef"), "N");
  EXPECT_FALSE(tag(d, "Exif.Photo.MakerNote"));
  // Exiv2 names a tag it does not know by its number in lower-case hex, so 0xC7A5 is looked up in
  // this form.
  EXPECT_FALSE(tag(d, "Exif.Image.0xc7a5"));
  EXPECT_FALSE(has_group(d, "Iop"));
  EXPECT_FALSE(has_group(d, "Thumbnail"));
}

TEST(SanitizeExif, DateTimeFillsTheMissingCaptureDates) {
  const std::string dt = "2024:05:12 09:14:03", other = "2023:01:01 00:00:00";
  struct Case {
    const char* name;
    bool has_original, has_digitized;
    // An empty string means that the tag must be absent from the result.
    std::string want_original, want_digitized;
  };
  // The last row shows that the two dates are not filled independently: with an original date
  // present, a missing digitized date stays missing. In the second row only the original is
  // filled, and the existing digitized date is not overwritten.
  const Case cases[] = {
      {"DateTime only", false, false, dt, dt},
      {"digitized already present", false, true, dt, other},
      {"original already present", true, false, other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = sanitize_exif(app1_with([&](Exiv2::ExifData& d) {
      d["Exif.Image.DateTime"] = dt;
      if (c.has_original) d["Exif.Photo.DateTimeOriginal"] = other;
      if (c.has_digitized) d["Exif.Photo.DateTimeDigitized"] = other;
    }));
    ASSERT_TRUE(out);
    const auto d = parse(*out);
    EXPECT_EQ(tag(d, "Exif.Photo.DateTimeOriginal").value_or(""), c.want_original);
    EXPECT_EQ(tag(d, "Exif.Photo.DateTimeDigitized").value_or(""), c.want_digitized);
  }
}

TEST(SanitizeExif, AcceptsEveryContainerAndRejectsGarbage) {
  const auto tiff = tiff_with(camera_tags);
  const auto app1 = app1_with(camera_tags);
  Image8 pixels(16, 8, 90);
  const auto jpeg_file = encode_jpeg(pixels, 90, app1);
  const std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  // Twelve bytes are the 8-byte TIFF header and four more, too few for even one 12-byte directory
  // entry.
  std::vector<std::uint8_t> cut_tiff(tiff.begin(), tiff.begin() + 12);
  const auto plain_jpeg = encode_jpeg(pixels, 90, std::nullopt);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> source;
    bool usable;
  };
  const Case cases[] = {
      {"APP1 block", app1, true},
      {"bare TIFF (PNG eXIf)", tiff, true},
      {"whole JPEG file", jpeg_file, true},
      {"JPEG without EXIF", plain_jpeg, false},
      {"text", text, false},
      {"TIFF cut after its header", cut_tiff, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = sanitize_exif(c.source);
    // Stops before the dereference below if the result is unexpectedly empty.
    ASSERT_EQ(out.has_value(), c.usable);
    if (c.usable) {
      // Finding the camera make proves that the tags were really read from each container, not
      // just that some block came back.
      EXPECT_EQ(tag(parse(*out), "Exif.Image.Make"), "Canon");
    }
  }
}

TEST(UpdateExifSize, WritesTheDimensionsAndLeavesBadBlocksAlone) {
  // camera_tags sets no pixel dimensions, so the update has to add both tags and not merely
  // overwrite them.
  const auto block = *sanitize_exif(app1_with(camera_tags));
  const auto d = parse(update_exif_size(block, 3000, 2000));
  EXPECT_EQ(tag(d, "Exif.Photo.PixelXDimension"), "3000");
  EXPECT_EQ(tag(d, "Exif.Photo.PixelYDimension"), "2000");
  EXPECT_EQ(tag(d, "Exif.Image.Make"), "Canon");

  // The prefix is valid but no TIFF structure follows it. Such a block must come back byte for
  // byte.
  const ExifBlock garbage = {'E', 'x', 'i', 'f', 0, 0, 'n', 'o', 'p', 'e'};
  EXPECT_EQ(update_exif_size(garbage, 10, 10), garbage);
}

TEST(ExifBv, FollowsTheApexFormula) {
  using Fill = std::function<void(Exiv2::ExifData&)>;
  const Fill exposure = [](Exiv2::ExifData& d) {
    d["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 500);
    d["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
  };
  // Builds a block with the shared exposure time and aperture first, then whatever the case adds,
  // so those rows differ only in their ISO tags.
  auto with = [&](Fill extra) {
    return app1_with([=](Exiv2::ExifData& d) {
      exposure(d);
      extra(d);
    });
  };
  auto iso = [](std::uint16_t v) {
    return [v](Exiv2::ExifData& d) { d["Exif.Photo.ISOSpeedRatings"] = v; };
  };
  // Tag 0x8832 is the EXIF recommended exposure index. It is a 32-bit value, hence ULongValue
  // where the ISO tag uses a 16-bit one.
  auto rei = [](std::uint32_t v) {
    return [v](Exiv2::ExifData& d) {
      Exiv2::ULongValue value;
      value.value_.push_back(v);
      d.add(Exiv2::ExifKey(0x8832, "Photo"), &value);
    };
  };
  // In numbers: 2.8 * 2.8 * 500 = 3920, whose log2 is 11.937, and 400 / 3.125 = 128, whose log2 is
  // 7, which leaves 4.937.
  const double expected = std::log2(2.8 * 2.8 * 500) - std::log2(400 / 3.125);

  struct Case {
    const char* name;
    std::optional<ExifBlock> block;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"f/2.8 1/500 s ISO 400", with(iso(400)), expected},
      {"ISO missing, recommended exposure index", with(rei(400)), expected},
      {"ISO zero, recommended exposure index", with([&](Exiv2::ExifData& d) {
         // Both tags are present here; an ISO of zero counts as missing and must not block the
         // fallback to the exposure index.
         iso(0)(d);
         rei(400)(d);
       }),
       expected},
      {"several ISO values: the first counts", with([](Exiv2::ExifData& d) {
         Exiv2::UShortValue v;
         v.value_ = {400, 1600};
         d.add(Exiv2::ExifKey("Exif.Photo.ISOSpeedRatings"), &v);
       }),
       expected},
      {"no ISO at all", with([](Exiv2::ExifData&) {}), std::nullopt},
      {"exposure time missing", app1_with([&](Exiv2::ExifData& d) {
         d["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
         iso(400)(d);
       }),
       std::nullopt},
      {"exposure time with zero denominator", app1_with([&](Exiv2::ExifData& d) {
         // A zero denominator must give no value at all, not an infinite one.
         d["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 0);
         d["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
         iso(400)(d);
       }),
       std::nullopt},
      {"negative exposure time", app1_with([&](Exiv2::ExifData& d) {
         // The signed Rational is needed to store -1, which the usual unsigned type cannot hold.
         // Its logarithm would be NaN.
         d["Exif.Photo.ExposureTime"] = Exiv2::Rational(-1, 500);
         d["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
         iso(400)(d);
       }),
       std::nullopt},
      {"aperture zero", app1_with([&](Exiv2::ExifData& d) {
         d["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 500);
         // An aperture of zero would put log2(0), minus infinity, into the formula.
         d["Exif.Photo.FNumber"] = Exiv2::URational(0, 1);
         iso(400)(d);
       }),
       std::nullopt},
      {"no block", std::nullopt, std::nullopt},
      {"empty block", ExifBlock{}, std::nullopt},
      {"unreadable block", ExifBlock{'E', 'x', 'i', 'f', 0, 0, 1, 2, 3}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bv = exif_bv(c.block);
    // Presence is compared first, so the dereference below happens only when both sides hold a
    // value.
    ASSERT_EQ(bv.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_NEAR(*bv, *c.want, 1e-9);
    }
  }
  // A literal figure guards against a mistake made both in the formula above and in the code under
  // test.
  EXPECT_NEAR(*exif_bv(with(iso(400))), 4.94, 0.005);
}

TEST(ExifOrientation, ReadsValidValuesOnly) {
  auto block = [](std::uint16_t v) {
    return app1_with([v](Exiv2::ExifData& d) { d["Exif.Image.Orientation"] = v; });
  };
  // The valid range is 1 to 8. Zero and nine sit just outside it and fall back to 1, as do a block
  // without the tag and bytes that cannot be parsed.
  EXPECT_EQ(exif_orientation(block(6)), 6);
  EXPECT_EQ(exif_orientation(block(8)), 8);
  EXPECT_EQ(exif_orientation(block(0)), 1);
  EXPECT_EQ(exif_orientation(block(9)), 1);
  EXPECT_EQ(exif_orientation(app1_with([](Exiv2::ExifData& d) { d["Exif.Image.Make"] = "X"; })), 1);
  EXPECT_EQ(exif_orientation(std::vector<std::uint8_t>{1, 2, 3}), 1);
}

// Camera files carry makernotes with broken offsets, thumbnails and vendor tags: none survive,
// and the standard record does.
TEST(SanitizeExif, RealCameraFiles) {
  TREVANE_REQUIRE_FIXTURES(fixtures);
  const auto rich = fixtures / "metadata" / "exif_rich";
  for (const char* name :
       {"dcc_NikonD3100_orient8_makernote.jpg", "dcc_iPhone13Pro_orient6.jpg",
        "exs_CanonSX60_night_orient6.jpg", "exs_NikonE950_2001_makernote.jpg",
        "exs_NikonP6000_gps_makernote.jpg", "exs_SamsungS7_datetime_no_DTO_gps.jpg",
        "pp_huawei_orientation0_invalid.jpg"}) {
    SCOPED_TRACE(name);
    const auto out = sanitize_exif(read_file(rich / name));
    ASSERT_TRUE(out);
    const auto d = parse(*out);
    EXPECT_EQ(tag(d, "Exif.Image.Orientation"), "1");
    EXPECT_FALSE(tag(d, "Exif.Photo.MakerNote"));
    // Checks every remaining tag against the three permitted groups, so a leftover from a group no
    // one thought to list is caught too.
    for (const auto& datum : d) {
      const std::string group = datum.groupName();
      EXPECT_TRUE(group == "Image" || group == "Photo" || group == "GPSInfo") << datum.key();
    }
    EXPECT_TRUE(tag(d, "Exif.Photo.DateTimeOriginal"));
  }

  const auto samsung =
      parse(*sanitize_exif(read_file(rich / "exs_SamsungS7_datetime_no_DTO_gps.jpg")));
  // Two absent tags would also compare equal, but the loop above has already required
  // DateTimeOriginal for this file.
  EXPECT_EQ(tag(samsung, "Exif.Photo.DateTimeOriginal"), tag(samsung, "Exif.Image.DateTime"));
  EXPECT_TRUE(has_group(samsung, "GPSInfo"));

  EXPECT_FALSE(exif_bv(sanitize_exif(read_file(rich / "exs_FujiDX10_no_exposuretime.jpg"))));
  // Nikon E950: 1/77 s, f/5.5, ISO 80.
  EXPECT_NEAR(*exif_bv(sanitize_exif(read_file(rich / "exs_NikonE950_2001_makernote.jpg"))),
              std::log2(5.5 * 5.5 * 77) - std::log2(80 / 3.125), 0.01);
}

}  // namespace
}  // namespace trevane::develop
