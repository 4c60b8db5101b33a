#include "framing/develop_file.hpp"

#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "develop/colour.hpp"
#include "develop/pipeline.hpp"
#include "develop/profile.hpp"
#include "develop/image_io.hpp"
#include "develop/lut.hpp"
#include "scene/scene.hpp"
#include "support/dng_writer.hpp"
#include "support/fixtures.hpp"
#include "support/npz_writer.hpp"

namespace trevane::framing {
namespace {

using namespace develop;

namespace fs = std::filesystem;

// An APP1 EXIF block with the given orientation and a DateTime but no DateTimeOriginal.
ExifBlock exif_with(int orientation) {
  Exiv2::ExifData data;
  data["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
  data["Exif.Image.DateTime"] = "2026:05:17 09:12:44";
  data["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 500);
  data["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
  data["Exif.Photo.ISOSpeedRatings"] = static_cast<uint16_t>(400);
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
  // Exiv2 encodes the bare TIFF structure, while an APP1 segment starts with the six bytes "Exif",
  // 0, 0. The block is sized for both, and the blob is copied in at offset 6.
  ExifBlock out(6 + blob.size());
  const char header[6] = {'E', 'x', 'i', 'f', 0, 0};
  std::copy(header, header + 6, out.begin());
  std::copy(blob.begin(), blob.end(), out.begin() + 6);
  return out;
}

fs::path write_jpeg(const fs::path& path, int w, int h, const std::optional<ExifBlock>& exif,
                    unsigned seed = 1) {
  write_file_atomic(path, encode_jpeg(quantise(testing::synthetic_photo(w, h, seed)), 95, exif));
  return path;
}

// Returned by value because the image that owns the metadata is destroyed on return.
Exiv2::ExifData read_exif(const fs::path& jpeg) {
  auto image = Exiv2::ImageFactory::open(jpeg.string());
  image->readMetadata();
  return image->exifData();
}

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  return read_file(p);
}

// True when the folder holds exactly these names, so a leftover temporary file fails it as surely
// as a missing output. A folder that does not exist counts as empty. The names found are sorted
// before comparing, so `names` must be given in sorted order.
bool only_file_is(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path().filename().string());
  std::sort(found.begin(), found.end());
  return found == names;
}

TEST(DevelopFile, JpegComesOutUprightSizedAndWithCleanExif) {
  testing::TempDir dir;
  const auto src = write_jpeg(dir / "IMG_0412.jpg", 3200, 2400, exif_with(6));
  const auto dest = dir / "_developed" / "IMG_0412.jpg";
  const DevelopResult r = develop_file(src, dest, DevelopOptions{});

  const Decoded8 out = decode_jpeg(bytes_of(dest));
  // 3200 is reduced to 3000, so the shorter side becomes 2400 * 3000 / 3200 = 2250.
  EXPECT_EQ(out.image.width(), 2250);  // 2400 x 3200 turned upright, longer side to 3000
  EXPECT_EQ(out.image.height(), 3000);
  auto exif = read_exif(dest);
  EXPECT_EQ(exif["Exif.Image.Orientation"].toLong(), 1);
  EXPECT_EQ(exif["Exif.Photo.PixelXDimension"].toLong(), 2250);
  EXPECT_EQ(exif["Exif.Photo.PixelYDimension"].toLong(), 3000);
  // The source carries this date in DateTime alone, so finding it here shows that it was carried
  // over to DateTimeOriginal.
  EXPECT_EQ(exif["Exif.Photo.DateTimeOriginal"].toString(), "2026:05:17 09:12:44");

  const auto j = r.to_json();
  EXPECT_EQ(j["src"], src.string());
  EXPECT_EQ(j["dest"], dest.string());
  EXPECT_FALSE(j.contains("crop"));  // nobody detected: no crop, no rotation
  EXPECT_FALSE(j.contains("horizon"));
  EXPECT_TRUE(j.contains("sharpness"));
  EXPECT_DOUBLE_EQ(j["total_s"].get<double>(), r.total_s);
  EXPECT_TRUE(only_file_is(dir / "_developed", {"IMG_0412.jpg"}));
}

TEST(DevelopFile, BlurCheckOffLeavesNoScoreAndNeverBlurry) {
  testing::TempDir dir;
  const auto src = write_jpeg(dir / "a.jpg", 640, 480, std::nullopt);
  DevelopOptions o;
  o.blur_check = false;
  const auto r = develop_file(src, dir / "out" / "a.jpg", o);
  EXPECT_FALSE(r.sharpness);
  EXPECT_FALSE(r.blurry);
  o.blur_check = true;
  o.blur_threshold = 1e9;  // every real score is below: flagged
  EXPECT_TRUE(develop_file(src, dir / "out" / "b.jpg", o).blurry);
  // No EXIF in: out goes only what the exported pixels are, sRGB, and their size.
  const auto out_exif = read_exif(dir / "out" / "a.jpg");
  for (const auto& d : out_exif)
    EXPECT_TRUE(d.key() == "Exif.Photo.ColorSpace" || d.key() == "Exif.Photo.PixelXDimension" ||
                d.key() == "Exif.Photo.PixelYDimension" || d.key() == "Exif.Image.ExifTag")
        << d.key();
  auto space = out_exif.findKey(Exiv2::ExifKey("Exif.Photo.ColorSpace"));
  ASSERT_NE(space, out_exif.end());
  EXPECT_EQ(1, space->toLong(0));
}

TEST(DevelopFile, BadInputFailsClearlyAndLeavesNoFile) {
  testing::TempDir dir;
  std::ofstream(dir / "empty.jpg").close();
  std::ofstream(dir / "notes.jpg") << "Ceci n'est pas une photo.";
  const auto good = bytes_of(write_jpeg(dir / "good.jpg", 800, 600, std::nullopt));
  // Half of a valid JPEG: the start is genuine and the data stops partway, unlike notes.jpg, which
  // is wrong from its first byte.
  std::ofstream(dir / "cut.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(good.data()),
             static_cast<std::streamsize>(good.size() / 2));
  std::ofstream(dir / "broken.nef") << std::string(4096, 'x');

  for (const char* name : {"empty.jpg", "notes.jpg", "cut.jpg", "broken.nef", "missing.jpg"}) {
    // The source name is kept whole, giving for example broken.nef.jpg, so each case has its own
    // destination and always a JPEG one.
    const fs::path out = dir / "out" / (std::string(name) + ".jpg");
    try {
      develop_file(dir / name, out, DevelopOptions{});
      ADD_FAILURE() << name << " developed";
    } catch (const std::exception& e) {
      // Guards against an exception with an empty or token message; the wording itself is left
      // free.
      EXPECT_GT(std::string(e.what()).size(), 5u) << name;
    }
    EXPECT_FALSE(fs::exists(out)) << name;
  }
  EXPECT_TRUE(only_file_is(dir / "out", {}));
}

TEST(DevelopFile, MissingOrMalformedLutFailsTheExport) {
  testing::TempDir dir;
  const auto src = write_jpeg(dir / "a.jpg", 400, 300, std::nullopt);
  // A size of 3 calls for 3 * 3 * 3 = 27 rows and one is given.
  std::ofstream(dir / "bad.cube") << "LUT_3D_SIZE 3\n0 0 0\n";
  for (const char* lut : {"absent.cube", "bad.cube"}) {
    DevelopOptions o;
    o.lut_path = dir / lut;
    EXPECT_THROW(develop_file(src, dir / "out" / "a.jpg", o), LutError) << lut;
  }
  EXPECT_TRUE(only_file_is(dir / "out", {}));
}

TEST(DevelopFile, EveryEngineNameButSigmoidSelectsTheAdaptiveEngine) {
  testing::TempDir dir;
  const auto src = write_jpeg(dir / "a.jpg", 200, 150, std::nullopt);
  DevelopOptions o;
  // Default options provide the sigmoid rendition that the other engine names are compared with.
  develop_file(src, dir / "sigmoid.jpg", o);
  for (const char* engine : {"adaptive", "filmique"}) {
    o.tone_engine = engine;
    develop_file(src, dir / (std::string(engine) + ".jpg"), o);
  }
  EXPECT_EQ(bytes_of(dir / "adaptive.jpg"), bytes_of(dir / "filmique.jpg"));
  EXPECT_NE(bytes_of(dir / "adaptive.jpg"), bytes_of(dir / "sigmoid.jpg"));
}

TEST(DevelopFile, WithoutDetectorModelsEveryFallbackApplies) {
  const char* models = std::getenv("TREVANE_MODELS");
  // Skips when the variable is unset as well as when the folder exists, since the fallbacks can be
  // counted on just when the models are known to be absent.
  if (!models || fs::exists(models))
    GTEST_SKIP() << "runs where TREVANE_MODELS names a missing folder";
  EXPECT_FALSE(scene::vision_available());
  const Image img = testing::synthetic_photo(400, 300);
  EXPECT_TRUE(scene::detect_scene(img).empty());
  testing::TempDir dir;
  const auto src = write_jpeg(dir / "a.jpg", 400, 300, std::nullopt);
  const auto r = develop_file(src, dir / "out.jpg", DevelopOptions{});
  EXPECT_FALSE(r.crop_rect);
  EXPECT_FALSE(r.horizon);
  EXPECT_TRUE(r.sharpness);  // measured over the whole frame
}

TEST(DevelopFile, ParallelDevelopmentGivesTheSameBytes) {
  testing::TempDir dir;
  // Eight rows for a 2 x 2 x 2 table, red varying fastest. The first, third and last corners are
  // moved off the identity, so applying the table changes colours.
  std::ofstream(dir / "look.cube")
      << "LUT_3D_SIZE 2\n0 0 0.1\n1 0 0\n0 0.9 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 0.95 0.9\n";
  DevelopOptions o;
  o.lut_path = dir / "look.cube";
  o.lut_strength = 0.7;
  o.sigmoid_contrast = 1.777;
  const auto a = write_jpeg(dir / "a.jpg", 900, 600, exif_with(1), 3);
  const auto b = write_jpeg(dir / "b.jpg", 700, 900, std::nullopt, 4);
  develop_file(a, dir / "seq" / "a.jpg", o);
  develop_file(b, dir / "seq" / "b.jpg", o);
  // launch::async forces a thread of its own for each photo; the default policy could defer both
  // calls and run them one after the other inside get().
  auto fa = std::async(std::launch::async, [&] { develop_file(a, dir / "par" / "a.jpg", o); });
  auto fb = std::async(std::launch::async, [&] { develop_file(b, dir / "par" / "b.jpg", o); });
  // get() also rethrows what the worker threw, so a failed development fails the test here.
  fa.get();
  fb.get();
  EXPECT_EQ(bytes_of(dir / "seq" / "a.jpg"), bytes_of(dir / "par" / "a.jpg"));
  EXPECT_EQ(bytes_of(dir / "seq" / "b.jpg"), bytes_of(dir / "par" / "b.jpg"));
}

TEST(DevelopFile, RawDevelopsAndRetouchingOffPrefersTheCameraRendition) {
  testing::TempDir dir;
  // Widths tell the sources apart: the sensor image develops to 1200 / 2 = 600, while the embedded
  // previews are 2400 and 1600 wide. With retouching off, the first preview is used and the second
  // is passed over for the half-size development.
  const Image scene = testing::synthetic_photo(1200, 800);
  testing::DngOptions with_preview;
  with_preview.preview_jpeg =
      encode_jpeg(quantise(testing::synthetic_photo(2400, 1600, 9)), 90, exif_with(1));
  testing::write_dng(dir / "big.dng", scene, with_preview);
  testing::DngOptions small_preview;
  small_preview.preview_jpeg =
      encode_jpeg(quantise(testing::synthetic_photo(1600, 1066, 9)), 90, std::nullopt);
  testing::write_dng(dir / "small.dng", scene, small_preview);

  DevelopOptions off;
  off.adjust_enabled = false;
  develop_file(dir / "big.dng", dir / "out" / "big.jpg", off);
  EXPECT_EQ(decode_jpeg(bytes_of(dir / "out" / "big.jpg")).image.width(), 2400);  // camera's
  develop_file(dir / "small.dng", dir / "out" / "small.jpg", off);
  EXPECT_EQ(decode_jpeg(bytes_of(dir / "out" / "small.jpg")).image.width(), 600);  // half size
  // The same raw file with retouching on: its large preview is ignored and the sensor data is
  // developed.
  develop_file(dir / "big.dng", dir / "out" / "dev.jpg", DevelopOptions{});
  EXPECT_EQ(decode_jpeg(bytes_of(dir / "out" / "dev.jpg")).image.width(), 600);

  EXPECT_TRUE(extract_camera_jpeg(dir / "big.dng", dir / "cam" / "big.jpg"));
  EXPECT_EQ(decode_jpeg(bytes_of(dir / "cam" / "big.jpg")).image.width(), 1800);
  // The source exists but is a JPEG, so the refusal is a false return and not an exception.
  EXPECT_FALSE(extract_camera_jpeg(dir / "out" / "dev.jpg", dir / "cam" / "x.jpg"));
}
TEST(DevelopFile, UnusableColourProfileFailsThePhotoAndWritesNothing) {
  testing::TempDir dir;
  const auto src = dir / "a.jpg";
  write_file_atomic(src,
                    encode_jpeg(quantise(testing::synthetic_photo(300, 200)), 90, std::nullopt));
  // 8 rows of 3 four-byte floats take exactly 96 bytes, so the lattice's length agrees with its
  // header, which declares big-endian values.
  testing::write_npz(
      dir / "bad.npz",
      {{"K.npy", testing::npy_int64(2)},
       {"lattice.npy", testing::npy_bytes(">f4", {8, 3}, std::vector<std::uint8_t>(96))}});
  DevelopOptions o;
  // The profile has to be read for this test to mean anything, and the sigmoid engine ignores it.
  o.tone_engine = "adaptive";
  o.crop_enabled = o.blur_check = o.straighten_enabled = false;
  o.color_profile = dir / "bad.npz";
  try {
    develop_file(src, dir / "out" / "a.jpg", o);
    ADD_FAILURE() << "an unusable profile was accepted";
  } catch (const ProfileError& e) {
    // The bare file name directly follows the colon, so a message giving the full path would not
    // match.
    EXPECT_NE(std::string(e.what()).find("Profil de couleur inutilisable : bad.npz"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "out" / "a.jpg"));
  EXPECT_FALSE(fs::exists(dir / "out") && !fs::is_empty(dir / "out"));

  // The sigmoid engine does not use profiles; a missing profile file is no error.
  EXPECT_NO_THROW(develop_file(src, dir / "sigmoid.jpg", [&] {
    // Works on a copy so that `o` stays on the adaptive engine for the missing-profile check
    // below.
    DevelopOptions s = o;
    s.tone_engine = "sigmoid";
    return s;
  }()));
  o.color_profile = dir / "absent.npz";
  EXPECT_NO_THROW(develop_file(src, dir / "absent.jpg", o));
}

}  // namespace
}  // namespace trevane::framing
