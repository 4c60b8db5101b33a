// Presets baked end to end: files written by bake_cube and the command line, read back by the
// develop engine's .cube reader.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "look_files.hpp"
#include "looks/command_lines.hpp"
#include "looks/xmp_lut.hpp"
#include "support/fixtures.hpp"

namespace trevane::looks {
namespace {

using test::curve_element;
using test::name_element;
using test::read_cube;
using test::write_text;
using test::xmp_text;

// The identity table's data lines, as the writer prints them.
const std::vector<std::string>& identity_lines() {
  // Built on the first call and kept for the rest of the run, so the 262144 lines are formatted
  // once however many cubes are compared.
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    char buf[64];
    for (int n = 0; n < CUBE * CUBE * CUBE; ++n) {
      // Red runs fastest, then green, then blue. Entry 4097 has red 4097 % 64 = 1, green 64 % 64 =
      // 0 and blue 4097 / 4096 = 1, which prints "0.015873 0.000000 0.015873". The 63.0 is CUBE -
      // 1 written out, so it must follow if the grid size changes.
      std::snprintf(buf, sizeof buf, "%.6f %.6f %.6f", (n % CUBE) / 63.0, (n / CUBE % CUBE) / 63.0,
                    (n / (CUBE * CUBE)) / 63.0);
      out.push_back(buf);
    }
    return out;
  }();
  return lines;
}

// Each entry equal to its input to six decimals; with `read`, also within 1e-6 as the develop
// engine reads it.
void expect_identity_cube(const std::filesystem::path& cube, bool read = true) {
  const auto lines = test::lines_of(test::read_text(cube));
  // Four header lines (title, size, domain minimum and maximum) come before the data. The count
  // has to hold before the loop indexes into the lines. A failed ASSERT leaves this helper but not
  // the test that called it.
  ASSERT_EQ(lines.size(), 4 + identity_lines().size());
  for (std::size_t i = 0; i < identity_lines().size(); ++i)
    ASSERT_EQ(lines[4 + i], identity_lines()[i]) << "entry " << i;
  if (!read) return;
  const develop::Lut3D lut = read_cube(cube);
  // The parsed table is flat, three values per entry. Value 193 belongs to entry 64 and is its
  // green channel: 64 / 64 % 64 = 1, so 1/63 is expected.
  for (std::size_t i = 0; i < lut.table.size(); ++i) {
    const std::size_t n = i / 3;
    const std::size_t index = i % 3 == 0   ? n % CUBE
                              : i % 3 == 1 ? n / CUBE % CUBE
                                           : n / (CUBE * CUBE);
    // Six printed decimals already cost up to 5e-7, so the values cannot be compared for equality.
    ASSERT_NEAR(lut.table[i], index / 63.0, 1e-6) << i;
  }
}

// Runs a command line function and keeps what it printed.
struct CliRun {
  // The tests below expect 0 for success, 1 for a preset that cannot be read and 2 for wrong
  // arguments.
  int status;
  std::string out, err;
};
// Runs in this process with string streams in place of the terminal, so both outputs can be
// compared exactly. The arguments start after the program name: an empty list means that no preset
// was given.
CliRun run_xmp_lut(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = xmp_lut_main(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(Bake, PresetsWithoutColourSettingsBakeTheIdentity) {
  testing::TempDir dir;
  const std::string cases[] = {
      xmp_text(""),
      // Every colour setting present but neutral, linear curves.
      xmp_text("crs:Vibrance=\"0\" crs:Saturation=\"+0\" crs:HueAdjustmentRed=\"0\" "
               "crs:SplitToningShadowSaturation=\"0\" crs:SplitToningHighlightHue=\"40\" "
               "crs:ColorGradeMidtoneHue=\"200\" crs:ColorGradeBlending=\"100\"",
               curve_element("ToneCurvePV2012", {{0, 0}, {255, 255}}) +
                   curve_element("ToneCurvePV2012Red", {{0, 0}, {128, 128}, {255, 255}})),
      // Settings that are not baked at all (white balance, exposure, profile, vignetting).
      xmp_text("crs:Temperature=\"6500\" crs:Exposure2012=\"+1.2\" crs:Contrast2012=\"+40\" "
               "crs:PostCropVignetteAmount=\"-30\" crs:GrainAmount=\"25\" "
               "crs:CameraProfile=\"Adobe Standard\""),
  };
  // Every case is compared with the same data lines, so having the engine parse the first cube is
  // enough; the others stop at the text.
  bool first = true;
  for (const auto& text : cases) {
    // Each round writes over the previous p.xmp and p.cube, so baking also has to replace an
    // existing file.
    const Preset p = bake_cube(write_text(dir / "p.xmp", text), dir / "p.cube");
    // Without a name element the preset takes its name from the file's stem.
    EXPECT_EQ(p.name, "p");
    expect_identity_cube(dir / "p.cube", first);
    first = false;
  }
}

TEST(Bake, SpatialSettingsAreSuggestedNotBaked) {
  testing::TempDir dir;
  const auto xmp = write_text(
      dir / "net.xmp", xmp_text("crs:Clarity2012=\"+23\" crs:Texture=\"-10\" crs:Sharpness=\"40\" "
                                "crs:Dehaze=\"+15\" crs:LuminanceSmoothing=\"30\"",
                                name_element("Net")));
  const Preset p = bake_cube(xmp, dir / "net.cube");
  // These settings depend on neighbouring pixels, which a colour table cannot express, so the cube
  // must remain the identity.
  expect_identity_cube(dir / "net.cube", false);
  const auto s = spatial_suggestions(p);
  // Five settings go in and four suggestions come out: LuminanceSmoothing yields none.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].name, "clarity");
  EXPECT_EQ(s[0].value, 23);
  EXPECT_EQ(s[1].name, "texture");
  EXPECT_EQ(s[1].value, -10);
  EXPECT_EQ(s[2].name, "sharpness");
  EXPECT_EQ(s[3].name, "dehaze");
  EXPECT_EQ(s[3].value, 15);

  const CliRun run = run_xmp_lut({xmp.string()});  // default output: beside the preset
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "LUT écrite : " + (dir / "net.cube").string() +
                         "  (preset « Net »)\n"
                         "Réglages spatiaux NON cuits (à mapper sur nos curseurs) :\n"
                         "  clarity : +23\n  texture : -10\n  sharpness : +40\n  dehaze : +15\n");
}

TEST(Bake, EachColourSettingReachesTheTable) {
  // One small preset per setting; the baked table, read by the develop engine, must hold
  // apply_grade's result at a probe colour of the grid, and that result must move the way the
  // setting says. A 9-point grid keeps the many bakes cheap; the layout is the 64 one's.
  struct Case {
    const char* what;
    std::string attributes, body;
    // Chosen where the setting acts: dark greys for shadows, light ones for highlights, pure red
    // for the red hue band. Index k stands for k / 8, so {2, 4, 6} is the colour (0.25, 0.5,
    // 0.75).
    std::array<int, 3> probe;  // grid indices, 0..8
    // 1 for a rise, -1 for a fall, 0 for a channel that must not move. Red hue +100 turns pure red
    // towards orange, so green alone rises: {0, 1, 0}.
    std::array<int, 3> sign;   // expected direction of each channel's change
  } cases[] = {
      {"master curve",
       "",
       curve_element("ToneCurvePV2012", {{0, 0}, {128, 170}, {255, 255}}),
       {4, 4, 4},
       {1, 1, 1}},
      {"red curve",
       "",
       curve_element("ToneCurvePV2012Red", {{0, 0}, {128, 170}, {255, 255}}),
       {4, 4, 4},
       {1, 0, 0}},
      {"green curve",
       "",
       curve_element("ToneCurvePV2012Green", {{0, 40}, {255, 255}}),
       {4, 4, 4},
       {0, 1, 0}},
      {"blue curve",
       "",
       curve_element("ToneCurvePV2012Blue", {{0, 0}, {255, 200}}),
       {4, 4, 4},
       {0, 0, -1}},
      // Saturation moves the lower channels; the highest one is the value and stays.
      {"vibrance", "crs:Vibrance=\"+60\"", "", {2, 4, 6}, {-1, -1, 0}},
      {"saturation", "crs:Saturation=\"-60\"", "", {2, 4, 6}, {1, 1, 0}},
      {"hue band", "crs:HueAdjustmentRed=\"+100\"", "", {8, 0, 0}, {0, 1, 0}},
      {"saturation band", "crs:SaturationAdjustmentBlue=\"-100\"", "", {1, 2, 8}, {1, 1, 0}},
      {"luminance band", "crs:LuminanceAdjustmentGreen=\"-80\"", "", {1, 5, 1}, {-1, -1, -1}},
      {"split shadows",
       "crs:SplitToningShadowHue=\"240\" crs:SplitToningShadowSaturation=\"60\"",
       "",
       {2, 2, 2},
       {-1, -1, 1}},
      {"split highlights",
       "crs:SplitToningHighlightHue=\"30\" crs:SplitToningHighlightSaturation=\"60\" "
       "crs:SplitToningBalance=\"-40\"",
       "",
       {7, 7, 7},
       {1, -1, -1}},
      {"grade shadows",
       "crs:ColorGradeShadowHue=\"0\" crs:ColorGradeShadowSat=\"50\"",
       "",
       {1, 1, 1},
       {1, -1, -1}},
      {"grade midtones",
       "crs:ColorGradeMidtoneHue=\"240\" crs:ColorGradeMidtoneSat=\"50\"",
       "",
       {4, 4, 4},
       {-1, -1, 1}},
      {"grade highlights",
       "crs:ColorGradeHighlightHue=\"120\" crs:ColorGradeHighlightSat=\"50\"",
       "",
       {7, 7, 7},
       {-1, 1, -1}},
      {"grade global",
       "crs:ColorGradeGlobalHue=\"0\" crs:ColorGradeGlobalSat=\"30\"",
       "",
       {4, 4, 4},
       {1, -1, -1}},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    const Preset p =
        bake_cube(write_text(dir / "p.xmp", xmp_text(c.attributes, c.body)), dir / "p.cube", 9);
    const develop::Lut3D lut = read_cube(dir / "p.cube");
    ASSERT_EQ(lut.size, 9);
    const std::array<double, 3> in = {c.probe[0] / 8.0, c.probe[1] / 8.0, c.probe[2] / 8.0};
    const auto graded = apply_grade(in, p);
    // Same order as the full table, red fastest: probe {2, 4, 6} is entry 2 + 36 + 486 = 524,
    // whose channels are values 1572 to 1574.
    const std::size_t entry =
        static_cast<std::size_t>(c.probe[0] + 9 * c.probe[1] + 81 * c.probe[2]);
    for (int ch = 0; ch < 3; ++ch) {
      // Rounding to six decimals accounts for 5e-7; the rest leaves room for the reader's own
      // rounding.
      EXPECT_NEAR(lut.table[3 * entry + ch], graded[ch], 6e-7) << c.what << " channel " << ch;
      // Multiplying by the sign turns an expected fall into a positive number, so one comparison
      // serves both directions. The 0.005 threshold keeps rounding noise from passing as an
      // effect.
      const double change = graded[ch] - in[ch];
      if (c.sign[ch] == 0)
        EXPECT_NEAR(change, 0, 1e-9) << c.what << " channel " << ch;
      else
        EXPECT_GT(change * c.sign[ch], 0.005) << c.what << " channel " << ch;
    }
  }
}

TEST(Bake, RealPresetsBakeToTablesTheEngineReads) {
  TREVANE_REQUIRE_FIXTURES(fixtures);
  const auto folder = fixtures / "xmp";
  if (!std::filesystem::is_directory(folder))
    GTEST_SKIP() << "no xmp folder in the shared fixtures: real-preset test skipped";
  testing::TempDir dir;
  int baked = 0, coloured = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".xmp") continue;
    // The output path is given explicitly so that the cubes land in the temporary folder and not
    // among the shared fixtures.
    const auto cube = dir / (entry.path().stem().string() + ".cube");
    const Preset p = bake_cube(entry.path(), cube);
    EXPECT_FALSE(p.name.empty());
    const std::string text = test::read_text(cube);
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the check.
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << entry.path();
    const develop::Lut3D lut = develop::parse_cube(text, cube.string());
    ASSERT_EQ(lut.size, CUBE) << entry.path();
    // Largest distance of any table value from the identity. Above 0.02, about five levels of 255,
    // the preset counts as one that changes colours.
    double moved = 0;
    for (std::size_t i = 0; i < lut.table.size(); ++i) {
      ASSERT_GE(lut.table[i], 0.0f);
      ASSERT_LE(lut.table[i], 1.0f);
      const std::size_t n = i / 3;
      const std::size_t index = i % 3 == 0   ? n % CUBE
                                : i % 3 == 1 ? n / CUBE % CUBE
                                             : n / (CUBE * CUBE);
      moved = std::max(moved, std::fabs(lut.table[i] - index / 63.0));
    }
    ++baked;
    if (moved > 0.02) ++coloured;
  }
  EXPECT_GE(baked, 5);
  EXPECT_GE(coloured, 3);  // most of these presets carry curves, HSL or toning
}

TEST(Bake, CommandLine) {
  testing::TempDir dir;
  const auto xmp =
      write_text(dir / "look.xmp", xmp_text("crs:Vibrance=\"+20\"", name_element("Été « doré »")));
  // The folder "sortie" does not exist yet, so the command has to create it.
  const auto out = dir / "sortie" / "doré.cube";
  CliRun ok = run_xmp_lut({xmp.string(), "--out", out.string()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "LUT écrite : " + out.string() + "  (preset « Été « doré » »)\n");
  // The message keeps the preset's name as written, while the cube's title is reduced to ASCII:
  // accents are dropped and guillemets become apostrophes.
  EXPECT_EQ(test::lines_of(test::read_text(out))[0], "TITLE \"Ete ' dore '\"");

  const CliRun bad = run_xmp_lut({write_text(dir / "bad.xmp", "<x><y></x>").string()});
  EXPECT_EQ(bad.status, 1);
  // rfind with position 0 matches at the start alone, so the parser's details may follow the
  // prefix.
  EXPECT_EQ(bad.err.rfind("Preset illisible : XML mal formé", 0), 0u) << bad.err;
  // With no --out the cube would go beside the preset; a preset that fails to parse must not leave
  // one there.
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.cube"));

  const CliRun missing = run_xmp_lut({});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("les arguments suivants sont requis : xmp"), std::string::npos);
  // The preset is valid here, so the unknown option alone causes the status 2.
  EXPECT_EQ(run_xmp_lut({xmp.string(), "--couleur"}).status, 2);
  const CliRun help = run_xmp_lut({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: trevane-xmp-lut [-h] [--out OUT] xmp"), std::string::npos);

  // The installed program, for its exit status.
  const std::string command = std::string(TREVANE_XMP_LUT_BIN) + " '" +
                              (dir / "absent.xmp").string() + "' 2>/dev/null >/dev/null";
  // std::system returns a wait status, not the exit code. WEXITSTATUS has a meaning only after a
  // normal exit, hence the ASSERT before it.
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace trevane::looks
