#include "develop/lut.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/fixtures.hpp"

namespace trevane::develop {
namespace {

// `header` lands verbatim between the title and the size line, so it must end with a newline. `n`
// must be at least 2 because the node values divide by n - 1.
std::string identity_cube(int n, const std::string& header = "") {
  std::ostringstream s;
  s << "# identity\nTITLE \"id\"\n" << header << "LUT_3D_SIZE " << n << "\n\n";
  // Red varies fastest and blue slowest, the row order of the format; with n = 2 the second row is
  // 1 0 0.
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r)
        s << r / double(n - 1) << " " << g / double(n - 1) << " " << b / double(n - 1) << "\n";
  return s.str();
}

// Inverts every channel: easy to predict at any strength.
std::string negative_cube() {
  return "LUT_3D_SIZE 2\n1 1 1\n0 1 1\n1 0 1\n0 0 1\n1 1 0\n0 1 0\n1 0 0\n0 0 0\n";
}

Image8 ramp() {
  Image8 img(256, 1);
  for (int x = 0; x < 256; ++x) img.at(x, 0, 0) = img.at(x, 0, 1) = img.at(x, 0, 2) = x;
  // One pixel that isn't grey, (7, 200, 7): on greys alone, swapped axes would go unnoticed.
  img.at(7, 0, 1) = 200;
  return img;
}

TEST(Lut, IdentityTablesLeaveEveryLevelUnchanged) {
  for (int n : {2, 17, 33}) {
    const Lut3D lut = parse_cube(identity_cube(n, "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n"), "id");
    const Image8 in = ramp();
    const Image8 out = apply_lut(in, lut, 1.0);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out.data()[i], in.data()[i]) << n;
  }
}

TEST(Lut, StrengthBlendsWithFloorAndClips) {
  const Lut3D neg = parse_cube(negative_cube(), "neg");
  const Image8 in = ramp();
  struct Case {
    double strength;
    int level, expected;
  } cases[] = {
      {1.5, 10, 245},    // at or above 1: the LUT result alone
      {1.0, 10, 245},    //
      {0.0, 10, 10},     // the table must still parse, pixels stay
      {0.5, 10, 127},    // floor(10 + 0.5 * 235) = floor(127.5)
      {-1.0, 200, 255},  // extrapolates away from the LUT, clipped
  };
  for (const auto& c : cases) {
    const Image8 out = apply_lut(in, neg, c.strength);
    // Column x of the ramp holds level x, so the level doubles as the coordinate. At strength -1,
    // 200 gives 200 - (55 - 200) = 345, clipped to 255.
    EXPECT_EQ(out.at(c.level, 0, 0), c.expected) << c.strength;
  }
}

// Files as ordinary tools write them: a byte-order mark, comments closing a line, the input
// range given for both kinds of table, Windows line ends.
TEST(Lut, CommonWritingsOfOneTableReadTheSame) {
  const Lut3D plain = parse_cube(identity_cube(3), "plain");
  const std::string variants[] = {
      "\xEF\xBB\xBF" + identity_cube(3),
      identity_cube(3, "LUT_1D_INPUT_RANGE 0.0 1.0\nLUT_3D_INPUT_RANGE 0.0 1.0\n"),
      "TITLE \"Chaud # 2\"\nLUT_3D_SIZE 3 # grille\n" +
          identity_cube(3).substr(identity_cube(3).find("\n\n") + 2),
      [] {
        std::string crlf;
        for (char c : identity_cube(3)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return crlf;
      }(),
  };
  for (const auto& text : variants) {
    const Lut3D lut = parse_cube(text, "variant.cube");
    EXPECT_EQ(lut.size, plain.size) << text.substr(0, 60);
    EXPECT_EQ(lut.table, plain.table) << text.substr(0, 60);
  }
  EXPECT_THROW(parse_cube(identity_cube(3, "LUT_1D_INPUT_RANGE 0 2\n"), "wide.cube"), LutError);
}

TEST(Lut, MalformedFilesAreRefused) {
  const char* bad[] = {
      "",                               // nothing
      "TITLE \"x\"\n0 0 0\n",           // data before size
      "LUT_3D_SIZE 2\n0 0 0\n1 1 1\n",  // too few rows
      "LUT_3D_SIZE 2\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 zero 0\n",
      "LUT_1D_SIZE 3\n0 0 0\n0.5 0.5 0.5\n1 1 1\n",  // 1D table
      "LUT_3D_SIZE 2\nDOMAIN_MAX 2 2 2\n",           // foreign domain
      "LUT_3D_SIZE 1\n0 0 0\n",                      // no interpolation possible
      "Bonjour, ceci n'est pas une LUT.\n",
  };
  for (const char* text : bad) EXPECT_THROW(parse_cube(text, "bad.cube"), LutError) << text;
  EXPECT_THROW(load_lut("/nonexistent/folder/look.cube"), LutError);
}

TEST(Lut, CacheIsSharedAcrossThreadsAndFollowsAReplacedFile) {
  testing::TempDir dir;
  const auto path = dir / "look.cube";
  std::ofstream(path) << negative_cube();
  std::vector<std::shared_ptr<const Lut3D>> seen(6);
  std::vector<std::thread> threads;
  // Each thread writes only its own preallocated slot, so `seen` needs no lock; the joins must
  // come before the reads.
  for (int t = 0; t < 6; ++t) threads.emplace_back([&, t] { seen[t] = load_lut(path); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
  EXPECT_EQ(load_lut(path).get(), seen[0].get());
  // A look imported again under the same name replaces the file: the new table is used.
  std::ofstream(path) << identity_cube(2);
  const auto replaced = load_lut(path);
  // `seen` still owns the first table, which keeps it valid for this comparison after the reload.
  EXPECT_NE(replaced->table, seen[0]->table);
  EXPECT_EQ(replaced->table, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0,
                                                 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1}));
}

TEST(Lut, RealCubeFilesParseOrFailClearly) {
  TREVANE_REQUIRE_FIXTURES(fixtures);
  int parsed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures / "cube")) {
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      const Lut3D lut = parse_cube(ss.str(), entry.path().filename().string());
      EXPECT_EQ(lut.table.size(), std::size_t(lut.size) * lut.size * lut.size * 3);
      ++parsed;
    } catch (const LutError& e) {
      EXPECT_NE(std::string(e.what()).find(entry.path().filename().string()), std::string::npos);
    }
  }
  // Refusals pass the loop above, so this floor stops a parser that rejects everything from
  // succeeding.
  EXPECT_GE(parsed, 8);
}

}  // namespace
}  // namespace trevane::develop
