#include "looks/cube_file.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "develop/image_io.hpp"
#include "look_files.hpp"
#include "looks/errors.hpp"
#include "looks/text.hpp"
#include "support/fixtures.hpp"

namespace trevane::looks {
namespace {

std::string printf6(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

std::string fixed6(double v) {
  std::string s;
  append_fixed6(s, v);
  return s;
}

std::vector<double> identity_table(int size) {
  std::vector<double> t;
  for (int b = 0; b < size; ++b)
    for (int g = 0; g < size; ++g)
      for (int r = 0; r < size; ++r)
        for (int c : {r, g, b}) t.push_back(c / double(size - 1));
  return t;
}

TEST(CubeFile, NumbersAreWrittenExactlyAsPrintfWritesThem) {
  // Exact binary ties (1/128 = 0.0078125 rounds to even), the values the tools write (k/255,
  // k/63), the ends, negative zero, and values outside [0, 1] that take the slow path.
  std::vector<double> values = {0.0,       1.0,        1.0 / 128, 3.0 / 128, 0.0000005,
                                0.9999995, 0.49999950, -0.0,      -1e-9,     1.5,
                                -2.25,     1e20,       0.1234565, 0.5,       1e-300};
  for (int k = 0; k <= 255; ++k) values.push_back(k / 255.0);
  for (int k = 0; k <= 63; ++k) values.push_back(k / 63.0);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < 200000; ++i) values.push_back(u(rng));
  // Values a hair from a decimal tie, where a careless shortcut rounds the wrong way.
  for (int i = 0; i < 20000; ++i) {
    const double tie = (std::floor(u(rng) * 1e6) + 0.5) / 1e6;
    values.push_back(tie);
    values.push_back(std::nextafter(tie, 0.0));
    values.push_back(std::nextafter(tie, 1.0));
  }
  for (double v : values) ASSERT_EQ(fixed6(v), printf6(v)) << v;
}

TEST(CubeFile, TitleBecomesPrintableAscii) {
  const std::pair<std::string, std::string> cases[] = {
      {"Cinematic Beach Teal & Orange", "Cinematic Beach Teal & Orange"},
      {"Été doré", "Ete dore"},
      {"Œuvre « noire » – n°2", "OEuvre ' noire ' - n?2"},
      {"dit \"cheese\"", "dit 'cheese'"},
      {"ligne\ncassée\r", "ligne cassee "},
      {"日本", "??"},
      {"Latin-1 \xE9t\xE9", "Latin-1 ?t?"},
      {"coupé\xC3", "coupe?"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(ascii_title(in), expected) << in;
}

TEST(CubeFile, LayoutOfA64Table) {
  const std::string text = format_cube("Été", CUBE, identity_table(CUBE));
  const auto lines = test::lines_of(text);
  ASSERT_EQ(lines.size(), 4u + 262144u);
  EXPECT_EQ(lines[0], "TITLE \"Ete\"");
  EXPECT_EQ(lines[1], "LUT_3D_SIZE 64");
  EXPECT_EQ(lines[2], "DOMAIN_MIN 0.0 0.0 0.0");
  EXPECT_EQ(lines[3], "DOMAIN_MAX 1.0 1.0 1.0");
  EXPECT_EQ(lines[4], "0.000000 0.000000 0.000000");
  EXPECT_EQ(lines[5], "0.015873 0.000000 0.000000");  // red index fastest
  EXPECT_EQ(lines[4 + 64], "0.000000 0.015873 0.000000");
  EXPECT_EQ(lines[4 + 4096], "0.000000 0.000000 0.015873");
  EXPECT_EQ(lines.back(), "1.000000 1.000000 1.000000");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
}

TEST(CubeFile, TheDevelopReaderReadsWhatIsWritten) {
  testing::TempDir dir;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> table(17 * 17 * 17 * 3);
  for (double& v : table) v = u(rng);
  // A title that would break the header if written raw.
  write_cube(dir / "look.cube", "Nuit \"bleue\"\nLUT_3D_SIZE 2", 17, table);
  const develop::Lut3D lut = test::read_cube(dir / "look.cube");
  ASSERT_EQ(lut.size, 17);
  ASSERT_EQ(lut.table.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) ASSERT_NEAR(lut.table[i], table[i], 6e-7);
}

TEST(CubeFile, AFailedWriteLeavesNothingBehind) {
  testing::TempDir dir;
  const auto table = identity_table(2);
  // The destination is a folder: the rename fails after the data was written.
  std::filesystem::create_directory(dir / "taken.cube");
  EXPECT_THROW(write_cube(dir / "taken.cube", "x", 2, table), develop::ImageError);
  // The parent is a file: nothing can be created.
  test::write_text(dir / "file", "x");
  EXPECT_THROW(write_cube(dir / "file" / "look.cube", "x", 2, table), develop::ImageError);
  // Values that do not fill the grid are refused before anything is written.
  EXPECT_THROW(write_cube(dir / "short.cube", "x", 3, table), LookError);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"file", "taken.cube"}));
}

}  // namespace
}  // namespace trevane::looks
