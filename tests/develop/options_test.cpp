/*
 * Converts DevelopOptions to a JSON dictionary and to settings text, then back, and compares the
 * results. Default options pin the key order, hand-written JSON probes what from_dict accepts and
 * refuses, and settings_text is matched piece by piece. The file tests go through write_settings
 * and read_settings in a temporary folder, so they also cover how the path of the look file is
 * stored.
 */
#include "develop/options.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/fixtures.hpp"

namespace trevane::develop {
namespace {

// Binary mode keeps line endings as they are on disk, which an exact text comparison needs. A file
// that cannot be opened yields an empty string, not an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DevelopOptions, DictionaryHasEveryFieldInDeclarationOrder) {
  const auto d = to_dict(DevelopOptions{});
  ASSERT_EQ(d.size(), 49u);
  // A default nlohmann::json object would sort its keys, yet full_resolution must come last while
  // tone_engine sits at index 2, so the dictionary has to keep insertion order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "adjust_enabled");
  EXPECT_EQ(keys[2], "tone_engine");
  EXPECT_EQ(keys[41], "lut_path");
  EXPECT_EQ(keys.back(), "full_resolution");
  EXPECT_TRUE(d["lut_path"].is_null());
  EXPECT_EQ(from_dict(d), DevelopOptions{});
}

TEST(DevelopOptions, FromDictIgnoresUnknownDefaultsMissingAndEmptiesPaths) {
  // The whole number 2000.0 is accepted for an int field, while the next test refuses 12.5. An
  // empty path and a null both give the same value as a default-built DevelopOptions.
  const auto o = from_dict(nlohmann::json::parse(
      R"({"saturation": 1.2, "nonsense": [1, 2], "lut_path": "", "color_profile": null,
          "max_side": 2000.0})"));
  DevelopOptions expected;
  expected.saturation = 1.2;
  expected.max_side = 2000;
  EXPECT_EQ(o, expected);
}

TEST(DevelopOptions, WrongTypesAreRefusedWithTheFieldName) {
  // The limits are tried one step outside an int: 2147483648 is the maximum plus one and
  // -2147483649 the minimum minus one. 1e19 is whole too, but is parsed as a double, so it takes
  // another route to the range check.
  for (const char* text : {R"({"saturation": "beaucoup"})", R"({"sharpen": 1})",
                           R"({"max_side": 12.5})", R"({"lut_path": 3})", R"([1, 2])",
                           // whole numbers out of an int's range, in each JSON spelling
                           R"({"max_side": 18446744073709551615})", R"({"max_side": 2147483648})",
                           R"({"jpeg_quality": -2147483649})", R"({"max_side": -1e308})",
                           R"({"jpeg_quality": 1e19})"}) {
    try {
      from_dict(nlohmann::json::parse(text));
      ADD_FAILURE() << text << " was accepted";
    } catch (const OptionsError& e) {
      EXPECT_NE(std::string(e.what()).find("invalide"), std::string::npos) << e.what();
    }
  }
}

TEST(SettingsFile, ExactTextFormat) {
  DevelopOptions o;
  o.tone_engine = "sigmoïde";
  o.warmth = -0.25;
  const std::string text = settings_text(o);
  // The opening brace, newline and first entry make exactly 28 characters. The 29 checked at the
  // end include the final newline, so changing a field at either end means recounting.
  EXPECT_EQ(text.substr(0, 28), "{\n  \"adjust_enabled\": true,\n");
  EXPECT_NE(text.find("  \"tone_engine\": \"sigmoïde\",\n"), std::string::npos);  // not \u-escaped
  EXPECT_NE(text.find("  \"sigmoid_contrast\": 1.65,\n"), std::string::npos);
  // A whole double keeps its ".0", while the int max_side below is written without one.
  EXPECT_NE(text.find("  \"hl_protect_pct\": 94.0,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"warmth\": -0.25,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"lut_path\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"max_side\": 3000,\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 29), "  \"full_resolution\": false\n}\n");
}

TEST(SettingsFile, RoundTripResolvesTheLutPath) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "looks");
  std::ofstream(dir / "looks" / "chaud été.cube") << "LUT_3D_SIZE 2\n";
  std::filesystem::create_directory_symlink(dir / "looks", dir / "lien");

  DevelopOptions o;
  o.lut_path = dir / "lien" / "chaud été.cube";
  o.sigmoid_contrast = 0.1 + 0.2;  // a double that needs all its digits to read back
  o.jpeg_quality = 85;
  write_settings(dir / "settings.json", o);

  const DevelopOptions back = read_settings(dir / "settings.json");
  // The path went in through the link "lien" but comes back as the real one. The last check of
  // this test shows that the file itself already holds the resolved form.
  EXPECT_EQ(back.lut_path, std::filesystem::canonical(dir / "looks" / "chaud été.cube"));
  EXPECT_EQ(back.sigmoid_contrast, 0.1 + 0.2);
  DevelopOptions expected = o;
  // The paths differ by design, so both are cleared to let one comparison cover the remaining
  // fields.
  expected.lut_path.reset();
  DevelopOptions b2 = back;
  b2.lut_path.reset();
  EXPECT_EQ(b2, expected);
  EXPECT_EQ(slurp(dir / "settings.json"), settings_text(back));
}

TEST(SettingsFile, InvalidJsonPropagatesTheParseError) {
  testing::TempDir dir;
  std::ofstream(dir / "settings.json") << "{\"saturation\": ";
  // Broken JSON must surface as the library's own exception, not wrapped in OptionsError.
  EXPECT_THROW(read_settings(dir / "settings.json"), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace trevane::develop
