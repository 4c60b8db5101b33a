// The HALD round trip: identity image out, graded image back in as a table, and the images that
// must be refused on the way.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <utility>

#include "develop/image_io.hpp"
#include "develop/lut.hpp"
#include "look_files.hpp"
#include "looks/command_lines.hpp"
#include "looks/make_hald.hpp"
#include "looks/xmp_lut.hpp"
#include "support/fixtures.hpp"

namespace trevane::looks {
namespace {

using develop::Image8;

// The refusal text that follows "Image W×H". Tests compare whole strings built with it, so a
// change of wording in the converter must be made here too.
const std::string SIZE_MESSAGE_END =
    " inattendue (le HALD doit rester exactement 512×512, sans recadrage ni redim).";

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  develop::write_file_atomic(path, bytes);
}

// Largest difference between a table read back and the table it should be.
double worst_difference(const develop::Lut3D& lut, const std::vector<double>& expected) {
  // The loop runs over expected and indexes lut.table unchecked, so the table must hold at least
  // as many values. Tests reading an unknown file assert the size first.
  double worst = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    worst = std::max(worst, std::fabs(lut.table[i] - expected[i]));
  return worst;
}

// The table in .cube order, three values per point with red varying fastest: point 1 is (1/63, 0,
// 0), point 64 is (0, 1/63, 0) and point 4096 is (0, 0, 1/63). The divisor 63 is CUBE - 1, so the
// last index gives exactly 1.
std::vector<double> identity_values() {
  std::vector<double> t;
  for (int n = 0; n < CUBE * CUBE * CUBE; ++n)
    for (int index : {n % CUBE, n / CUBE % CUBE, n / (CUBE * CUBE)}) t.push_back(index / 63.0);
  return t;
}

struct CliRun {
  int status;
  std::string out, err;
};
// Runs the command line inside the test process, with both streams captured. args starts at the
// subcommand, without a program name.
CliRun run_hald(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = make_hald_main(args, out, err);
  return {status, out.str(), err.str()};
}

// The CRC-32 that PNG chunks carry, computed bit by bit: the register starts at all ones, takes
// the data low bit first and is inverted at the end.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= data[i];
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG whose header states another size than its pixel data, with a valid checksum.
std::vector<std::uint8_t> png_claiming(const Image8& img, std::uint32_t width,
                                       std::uint32_t height) {
  std::vector<std::uint8_t> png = develop::encode_png(img);
  // Signature (8), IHDR length (4), "IHDR" (4), width (4), height (4), five bytes, CRC.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    // PNG integers are big-endian: 512 is stored as the bytes 0, 0, 2, 0.
    for (int k = 0; k < 4; ++k) png[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  put32(16, width);
  put32(20, height);
  // The checksum covers the chunk type and its 13 data bytes, 17 from offset 12, and sits right
  // behind them at 29. It must be computed after both sizes are patched, or a decoder could refuse
  // the header for its checksum instead of its size.
  put32(29, crc32(png.data() + 12, 17));
  return png;
}

// Pixel n = 512 * y + x carries red index n % 64, green n / 64 % 64 and blue n / 4096, each scaled
// to 8 bits by 255 / 63. Index 36 gives 145.7, hence 146 in the last row of the table.
TEST(Hald, IdentityImageLayout) {
  const Image8 id = hald_identity();
  ASSERT_EQ(id.width(), 512);
  ASSERT_EQ(id.height(), 512);
  struct Pixel {
    int x, y;
    std::array<int, 3> rgb;
  } pixels[] = {
      {0, 0, {0, 0, 0}},           {1, 0, {4, 0, 0}},            // round(255 / 63) = 4
      {63, 0, {255, 0, 0}},        {64, 0, {0, 4, 0}},           // green index 1
      {32, 0, {130, 0, 0}},        {0, 8, {0, 0, 4}},            // pixel 4096: blue index 1
      {511, 511, {255, 255, 255}}, {100, 300, {146, 134, 150}},  // pixel 153700: indices 36, 33, 37
  };
  for (const auto& p : pixels)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(id.at(p.x, p.y, c), p.rgb[c]) << p.x << "," << p.y;

  testing::TempDir dir;
  // The "id" folder is not made beforehand, so create has to make it.
  create(dir / "id" / "hald.png");
  const auto decoded = develop::decode_png(develop::read_file(dir / "id" / "hald.png")).image;
  // The sizes must agree before std::equal, which reads id.size() bytes from the decoded image
  // without a bound of its own.
  ASSERT_EQ(decoded.size(), id.size());
  EXPECT_TRUE(std::equal(id.data(), id.data() + id.size(), decoded.data()));
}

TEST(Hald, TheUntouchedIdentityConvertsBackToTheIdentity) {
  testing::TempDir dir;
  create(dir / "hald.png");
  to_cube(dir / "hald.png", dir / "id.cube", "Identité");
  const develop::Lut3D lut = test::read_cube(dir / "id.cube");
  ASSERT_EQ(lut.size, CUBE);
  // 8-bit levels: within half a level.
  EXPECT_LE(worst_difference(lut, identity_values()), 1.0 / 510);
  // The title is the first line of the file, with its accents reduced to plain letters.
  EXPECT_EQ(test::lines_of(test::read_text(dir / "id.cube"))[0], "TITLE \"Identite\"");
}

TEST(Hald, AnImageGradedByAKnownTableConvertsBackToIt) {
  testing::TempDir dir;
  // Two known tables: a preset's (curves, split toning, grading) and a strong channel rotation
  // with gammas.
  const auto xmp = test::write_text(
      dir / "p.xmp",
      test::xmp_text(
          "crs:Vibrance=\"+30\" crs:SplitToningShadowHue=\"220\" "
          "crs:SplitToningShadowSaturation=\"25\" crs:ColorGradeHighlightHue=\"45\" "
          "crs:ColorGradeHighlightSat=\"20\"",
          test::curve_element("ToneCurvePV2012", {{0, 12}, {64, 50}, {192, 200}, {255, 240}})));
  // The grid computed straight from the preset is the reference that the table recovered from the
  // image is held against.
  const std::vector<double> preset_table = grade_grid(parse_xmp(xmp));
  std::vector<double> rotation = identity_values();
  for (std::size_t i = 0; i < rotation.size(); i += 3) {
    // All three inputs are copied before the first write, because the entry is rewritten in place.
    // Pure red (1, 0, 0) becomes (0, 0, 1), so an exchange of channels or axes on the way back
    // would show as a large difference.
    const double r = rotation[i], g = rotation[i + 1], b = rotation[i + 2];
    rotation[i] = std::pow(g, 0.8);
    rotation[i + 1] = b;
    rotation[i + 2] = std::pow(r, 1.25);
  }
  // as_const gives both pointers the same type, which the braced list needs to be deduced.
  for (const std::vector<double>* table : {&preset_table, &std::as_const(rotation)}) {
    write_cube(dir / "known.cube", "connue", CUBE, *table);
    const develop::Lut3D known = test::read_cube(dir / "known.cube");
    // Graded as the develop engine applies a look at export.
    const Image8 graded = develop::apply_lut(hald_identity(), known, 1.0);
    write_bytes(dir / "graded.png", develop::encode_png(graded));
    to_cube(dir / "graded.png", dir / "back.cube", "retour");
    // Two 8-bit levels are allowed because rounding happens twice: the identity image holds 4/255
    // where the grid point is 1/63, and the graded pixel is rounded again.
    EXPECT_LE(worst_difference(test::read_cube(dir / "back.cube"), *table), 2.0 / 255);
  }
}

TEST(Hald, ImagesOfAnotherSizeAreRefusedAndNothingIsWritten) {
  testing::TempDir dir;
  // One pixel short on either side, one too many, then squares of half and double the side.
  const std::pair<int, int> sizes[] = {
      {512, 511}, {511, 512}, {513, 512}, {256, 256}, {1024, 1024}};
  for (const auto& [w, h] : sizes) {
    write_bytes(dir / "g.png", develop::encode_png(Image8(w, h, 128)));
    // A try block rather than EXPECT_THROW, since the message is compared as well; an exception of
    // another type still fails the test.
    try {
      to_cube(dir / "g.png", dir / "g.cube", "x");
      ADD_FAILURE() << w << "x" << h << " accepted";
    } catch (const HaldSizeError& e) {
      EXPECT_EQ(e.what(),
                "Image " + std::to_string(w) + "×" + std::to_string(h) + SIZE_MESSAGE_END);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "g.cube"));
  }
  // JPEG too, from its header.
  write_bytes(dir / "g.jpg", develop::encode_jpeg(Image8(512, 384, 90), 90, std::nullopt));
  EXPECT_THROW(to_cube(dir / "g.jpg", dir / "g.cube", "x"), HaldSizeError);
  EXPECT_FALSE(std::filesystem::exists(dir / "g.cube"));
}

TEST(Hald, ImagesThatLieOrBreakAreRefused) {
  testing::TempDir dir;
  const Image8 small(64, 64, 200);
  const auto refuse = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    write_bytes(dir / name, bytes);
    std::string message;
    try {
      to_cube(dir / name, dir / "out.cube", "x");
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_FALSE(message.empty()) << name << " accepted";
    EXPECT_FALSE(std::filesystem::exists(dir / "out.cube")) << name;
    return message;
  };
  // A header claiming ten billion pixels is answered from the header, without allocating.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(refuse("huge.png", png_claiming(small, 100000, 100000)),
            "Image 100000×100000" + SIZE_MESSAGE_END);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The right size claimed over 64 x 64 pixels of data: the decoder runs out.
  EXPECT_NE(refuse("liar.png", png_claiming(small, 512, 512)).find("Image illisible"),
            std::string::npos);
  std::vector<std::uint8_t> cut = develop::encode_png(hald_identity());
  cut.resize(cut.size() / 2);
  EXPECT_NE(refuse("cut.png", cut).find("Image illisible"), std::string::npos);
  refuse("empty.png", {});
  refuse("text.png", {'n', 'o', 'n'});
  std::vector<std::uint8_t> big(MAX_HALD_BYTES + 1, 0);
  EXPECT_EQ(refuse("big.png", big),
            "Fichier trop volumineux pour un HALD (16,0 Mo, 16 Mo au plus) : big.png");
  EXPECT_THROW(to_cube(dir / "absent.png", dir / "out.cube", "x"), LookError);
}

TEST(Hald, CommandLine) {
  testing::TempDir dir;
  const auto png = dir / "hald.png";
  const CliRun created = run_hald({"create", "--out", png.string()});
  EXPECT_EQ(created.status, 0);
  EXPECT_EQ(created.out, "HALD identité écrit : " + png.string() +
                             "\n→ importe-le dans Lightroom, applique tes réglages globaux, "
                             "exporte en PNG.\n");

  const auto cube = dir / "patte.cube";
  // The option is joined to its value with "=" here and given as a separate argument in the later
  // calls; both forms must work.
  const CliRun converted = run_hald({"to-cube", png.string(), "--out=" + cube.string()});
  EXPECT_EQ(converted.status, 0) << converted.err;
  EXPECT_EQ(converted.out, "LUT écrite : " + cube.string() + " (taille 64, 262144 points)\n");
  EXPECT_EQ(converted.err, "");
  EXPECT_EQ(test::lines_of(test::read_text(cube))[0], "TITLE \"Patte Lightroom\"");
  // The same output path is used again, so an existing table is replaced.
  EXPECT_EQ(run_hald({"to-cube", png.string(), "--out", cube.string(), "--title", "Été"}).status,
            0);
  EXPECT_EQ(test::lines_of(test::read_text(cube))[0], "TITLE \"Ete\"");

  // A JPEG of the right size: warned about, then converted.
  const auto jpeg = dir / "hald.JPG";
  write_bytes(jpeg, develop::encode_jpeg(hald_identity(), 95, std::nullopt));
  const CliRun from_jpeg = run_hald({"to-cube", jpeg.string(), "--out", (dir / "j.cube").string()});
  EXPECT_EQ(from_jpeg.status, 0);
  EXPECT_EQ(from_jpeg.err,
            "ATTENTION : export JPEG détecté. La compression JPEG déforme la LUT.\n"
            "Ré-exporte depuis Lightroom en PNG pour un résultat fidèle.\n");
  EXPECT_EQ(test::read_cube(dir / "j.cube").size, CUBE);

  const auto cropped = dir / "cropped.png";
  write_bytes(cropped, develop::encode_png(Image8(512, 511)));
  const CliRun refused =
      run_hald({"to-cube", cropped.string(), "--out", (dir / "c.cube").string()});
  // Status 1 is a refused image, while 2 is kept for a wrong command line.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Image 512×511" + SIZE_MESSAGE_END + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "c.cube"));

  // In turn: no command, an unknown one, no image, a stray argument, and an option without its
  // value.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"convert"}, {"to-cube"}, {"create", "extra"}, {"to-cube", "a.png", "--out"}}) {
    const CliRun usage = run_hald(args);
    EXPECT_EQ(usage.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(usage.err.rfind("usage: trevane-hald", 0), 0u) << usage.err;
  }
  const CliRun help = run_hald({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("exporte-le en PNG à 100 %, sans redimensionner"), std::string::npos);

  // The installed program ends with a non-zero status and the message on its error output.
  const auto err_file = dir / "err.txt";
  // The quotes keep the shell from splitting paths that hold spaces.
  const std::string command = std::string(TREVANE_HALD_BIN) + " to-cube '" + cropped.string() +
                              "' --out '" + (dir / "c.cube").string() + "' 2>'" +
                              err_file.string() + "' >/dev/null";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, and WEXITSTATUS has a meaning only when the program ended
  // by itself.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(test::read_text(err_file), "Image 512×511" + SIZE_MESSAGE_END + "\n");
}

}  // namespace
}  // namespace trevane::looks
