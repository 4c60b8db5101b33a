#include <gtest/gtest.h>

#include <chrono>

#include "look_files.hpp"
#include "looks/xmp_lut.hpp"
#include "support/fixtures.hpp"

namespace trevane::looks {
namespace {

using test::curve_element;
using test::name_element;
using test::write_text;
using test::xmp_text;

class PresetTest : public ::testing::Test {
 protected:
  // The file name matters because its stem is the fallback for the preset's name. Repeated calls
  // with the default name overwrite the same file, which is harmless as the Preset is returned by
  // value.
  Preset parse(const std::string& text, const std::string& file = "preset.xmp") {
    return parse_xmp(write_text(dir_ / file, text));
  }
  // The reason a preset is refused (empty when it parses).
  std::string refusal(const std::string& text) {
    // Only PresetError counts as a refusal. Another exception leaves the helper and fails the
    // test.
    try {
      parse(text);
    } catch (const PresetError& e) {
      return e.what();
    }
    return "";
  }
  // GoogleTest builds a new fixture for each test, so files are not shared between tests.
  testing::TempDir dir_;
};

TEST_F(PresetTest, ReadsSettingsWithSignsSpacesAndDefaults) {
  const Preset p = parse(xmp_text(
      "crs:ProcessVersion=\"15.4\" crs:Vibrance=\"+25\" crs:Saturation=\" -5 \" "
      "crs:Clarity2012=\"+23\" crs:Texture=\"-10\" crs:Dehaze=\"0.5\" crs:Sharpness=\"40\" "
      "crs:HueAdjustmentAqua=\"-15\" crs:SaturationAdjustmentOrange=\"+20\" "
      "crs:LuminanceAdjustmentMagenta=\"7\" crs:SplitToningBalance=\"+18\" "
      "crs:SplitToningHighlightHue=\"50\" crs:ColorGradeMidtoneSat=\"12\" "
      "crs:ColorGradeGlobalHue=\"1e2\""));
  // The process version stays text, unlike the settings around it.
  EXPECT_EQ(p.process, "15.4");
  EXPECT_EQ(p.vibrance, 25);
  EXPECT_EQ(p.saturation, -5);
  EXPECT_EQ(p.clarity, 23);
  EXPECT_EQ(p.texture, -10);
  EXPECT_EQ(p.dehaze, 0.5);
  EXPECT_EQ(p.sharpness, 40);
  EXPECT_EQ(p.hue[4], -15);  // Aqua
  EXPECT_EQ(p.sat[1], 20);   // Orange
  EXPECT_EQ(p.lum[7], 7);    // Magenta
  // Colours that the preset does not mention stay at 0, including index 5, right after the Aqua
  // that was set.
  EXPECT_EQ(p.hue[0] + p.sat[0] + p.lum[0] + p.hue[5], 0);
  EXPECT_EQ(p.split_balance, 18);
  EXPECT_EQ(p.split_hi_hue, 50);
  EXPECT_EQ(p.cg_mid_sat, 12);
  // Exponents are read: 1e2 is 100.
  EXPECT_EQ(p.cg_global_hue, 100);
  EXPECT_EQ(p.cg_blend, 50);  // absent: 50, not 0
  // A written 0 is kept, so the default of 50 stands only for a missing attribute.
  EXPECT_EQ(parse(xmp_text("crs:ColorGradeBlending=\"0\"")).cg_blend, 0);
  EXPECT_FALSE(p.curve || p.curve_r || p.curve_g || p.curve_b);
}

TEST_F(PresetTest, NameIsTheFirstNonEmptyListItemElseTheFileStem) {
  // The first item holds only spaces and is skipped, the second gives the name, and the third is
  // not looked at.
  const std::string empty_then_named =
      "   <crs:Name><rdf:Alt><rdf:li xml:lang=\"x-default\">  </rdf:li>"
      "<rdf:li xml:lang=\"fr\">Été doré</rdf:li><rdf:li>Second</rdf:li></rdf:Alt></crs:Name>\n";
  EXPECT_EQ(parse(xmp_text("", empty_then_named)).name, "Été doré");
  // The entities predefined by XML are decoded, unlike the ones a file declares itself.
  EXPECT_EQ(parse(xmp_text("", name_element("Teal &amp; Orange"))).name, "Teal & Orange");
  // The attribute form is a setting like any other, not the name.
  EXPECT_EQ(parse(xmp_text("crs:Name=\"Attribut\""), "Mon look.xmp").name, "Mon look");
  // An empty item gives no name, so the stem of vide.xmp is used.
  EXPECT_EQ(
      parse(xmp_text("", "<crs:Name><rdf:Alt><rdf:li/></rdf:Alt></crs:Name>"), "vide.xmp").name,
      "vide");
}

TEST_F(PresetTest, SettingsSitOnAnyElementAndTheLastOneWins) {
  // The list item comes after the description's own attributes in document order, so its 20
  // replaces the 10.
  const Preset later =
      parse(xmp_text("crs:Vibrance=\"10\"",
                     "   <rdf:Bag><rdf:li crs:Vibrance=\"20\" crs:Texture=\"3\"/></rdf:Bag>\n"));
  EXPECT_EQ(later.vibrance, 20);
  EXPECT_EQ(later.texture, 3);
  // The namespace decides, not the prefix.
  const std::string other_prefix =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "xmlns:cr=\"http://ns.adobe.com/camera-raw-settings/1.0/\" xmlns:crs=\"urn:autre\" "
      "cr:Vibrance=\"30\" crs:Saturation=\"40\"/></rdf:RDF></x:xmpmeta>";
  const Preset p = parse(other_prefix);
  EXPECT_EQ(p.vibrance, 30);
  // Here crs is bound to another namespace, so its Saturation is not a setting and the default
  // remains.
  EXPECT_EQ(p.saturation, 0);
}

TEST_F(PresetTest, CurvesComeFromTheirElements) {
  const Preset p =
      parse(xmp_text("", curve_element("ToneCurvePV2012", {{0, 10}, {128, 140}, {255, 245}}) +
                             // no item with a comma: ignored, and it does not erase the earlier one
                             "   <crs:ToneCurvePV2012Red><rdf:Seq><rdf:li>12</rdf:li></rdf:Seq>"
                             "</crs:ToneCurvePV2012Red>\n" +
                             curve_element("ToneCurvePV2012Green", {{0, 0}, {255, 200}}) +
                             curve_element("ToneCurvePV2012Green", {{0, 20}, {255, 255}}) +
                             "   <crs:ToneCurvePV2012Blue><rdf:Seq><rdf:li>0, 5, 99</rdf:li>"
                             "<rdf:li>255, 250</rdf:li></rdf:Seq></crs:ToneCurvePV2012Blue>\n"));
  // Asserted, not expected: the next lines dereference the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(p.curve);
  ASSERT_EQ(p.curve->size(), 3u);
  EXPECT_EQ((*p.curve)[1].x, 128);
  EXPECT_EQ((*p.curve)[1].y, 140);
  EXPECT_FALSE(p.curve_r);
  ASSERT_TRUE(p.curve_g);
  EXPECT_EQ(p.curve_g->front().y, 20);  // the later element replaces the earlier
  ASSERT_TRUE(p.curve_b);
  EXPECT_EQ(p.curve_b->front().y, 5);  // the first two fields only
}

TEST_F(PresetTest, TheProfileBlockDoesNotReplaceThePresetsSettings) {
  // As Camera Raw writes a sidecar: the profile (crs:Look) carries its own curve and settings.
  const Preset p =
      parse(xmp_text("crs:Saturation=\"10\" crs:ProcessVersion=\"15.4\"",
                     curve_element("ToneCurvePV2012", {{0, 0}, {128, 150}, {255, 255}}) +
                         "   <crs:Look><rdf:Description crs:Name=\"Adobe Color\"><crs:Parameters>"
                         "<rdf:Description crs:ProcessVersion=\"11.0\" crs:Saturation=\"-40\">" +
                         curve_element("ToneCurvePV2012", {{0, 0}, {22, 16}, {255, 255}}) +
                         "</rdf:Description></crs:Parameters></rdf:Description></crs:Look>\n"));
  // The profile comes later in the document and would win by the last-one rule, giving -40, "11.0"
  // and a second curve point of 16. What sits inside crs:Look must therefore be left out.
  EXPECT_EQ(p.saturation, 10);
  EXPECT_EQ(p.process, "15.4");
  ASSERT_TRUE(p.curve);
  EXPECT_EQ((*p.curve)[1].y, 150);
}

TEST_F(PresetTest, UnreadablePresetsAreRefusedWithTheirReason) {
  // Each text is paired with a fragment that its reason must contain. Infinity, NaN and 1e999 are
  // forms that number readers commonly take, yet a setting has to be finite. In the curve case the
  // comma makes "a, b" a point, so it is an error where an item without a comma is ignored. The
  // text cut at 150 characters ends inside the description's start tag.
  const std::pair<std::string, std::string> cases[] = {
      {xmp_text("crs:Vibrance=\"beaucoup\""), "réglage non numérique : Vibrance = « beaucoup »"},
      {xmp_text("crs:Saturation=\"\""), "Saturation"},
      {xmp_text("crs:Vibrance=\"inf\""), "Vibrance"},
      {xmp_text("crs:Vibrance=\"nan\""), "Vibrance"},
      {xmp_text("crs:Vibrance=\"1e999\""), "Vibrance"},
      {xmp_text("", curve_element("ToneCurvePV2012", {{0, 0}}) +
                        "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>a, b</rdf:li></rdf:Seq>"
                        "</crs:ToneCurvePV2012>"),
       "point de courbe non numérique dans ToneCurvePV2012 : « a, b »"},
      {"<x:xmpmeta><rdf:RDF></x:xmpmeta>", "XML mal formé (ligne 1"},
      {xmp_text("crs:Vibrance=\"1\"").substr(0, 150), "XML mal formé"},
      {"", "XML"},
      {"Bonjour, ceci n'est pas un preset.", "XML"},
  };
  for (const auto& [text, reason] : cases) {
    const std::string why = refusal(text);
    EXPECT_NE(why.find(reason), std::string::npos) << text << "\n => " << why;
  }
  EXPECT_THROW(parse_xmp(dir_ / "absent.xmp"), PresetError);
  // A folder exists but cannot be read as a file, and must give the same exception type as a
  // missing one.
  EXPECT_THROW(parse_xmp(dir_.path()), PresetError);
}

// Hostile files: each is refused or read as plain text quickly and with little memory.
TEST_F(PresetTest, NestingBeyondTheCapIsRefusedWithoutRecursion) {
  // Builds depth opening tags, the inner text and as many closing tags, with loops so that the
  // helper itself does not recurse.
  const auto nested = [](int depth, const std::string& inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    s += inner;
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  const std::string ns = " xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"";
  // 300,000 levels: a recursive walk would overflow the stack long before.
  EXPECT_NE(refusal(nested(300000, "")).find("XML trop imbriqué (plus de 256 niveaux)"),
            std::string::npos);
  // One level over the cap, to fix the exact limit.
  EXPECT_NE(refusal(nested(MAX_PRESET_DEPTH + 1, "")).find("imbriqué"), std::string::npos);
  // The outer r, MAX_PRESET_DEPTH - 2 levels of a and the inner b make exactly MAX_PRESET_DEPTH,
  // the deepest nesting still read. The namespace is declared on r, so it reaches the setting at
  // the bottom.
  const Preset deep =
      parse("<r" + ns + ">" + nested(MAX_PRESET_DEPTH - 2, "<b crs:Vibrance=\"9\"/>") + "</r>");
  EXPECT_EQ(deep.vibrance, 9);
}

TEST_F(PresetTest, DeclaredEntitiesAreNeverExpanded) {
  std::string doctype = "<?xml version=\"1.0\"?>\n<!DOCTYPE x:xmpmeta [\n <!ENTITY lol \"lol\">\n";
  // lol1 holds ten references to lol, and each later entity ten to the one before it, so every
  // level multiplies the length by ten.
  for (int i = 1; i <= 9; ++i) {
    doctype += " <!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k)
      doctype += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    doctype += "\">\n";
  }
  // An external entity that names a local file; its content must not end up in the preset's name.
  doctype += " <!ENTITY xxe SYSTEM \"file:///etc/passwd\">\n]>\n";
  // The time limit covers the three parses below together.
  const auto start = std::chrono::steady_clock::now();
  // Expanded, the name would be 10^9 "lol"s; it stays the reference as written.
  const Preset laughs = parse(doctype + xmp_text("", name_element("&lol9;")));
  EXPECT_EQ(laughs.name, "&lol9;");
  const Preset external = parse(doctype + xmp_text("", name_element("&xxe;")));
  EXPECT_EQ(external.name, "&xxe;");
  // In a setting, the unexpanded reference is just not a number.
  EXPECT_NE(refusal(doctype + xmp_text("crs:Vibrance=\"&lol9;\"")).find("Vibrance"),
            std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(PresetTest, OversizedFilesAreRefusedBeforeReading) {
  // 200 MB, sparse: refused from its size alone.
  const auto huge = dir_ / "huge.xmp";
  write_text(huge, xmp_text("crs:Vibrance=\"10\""));
  std::filesystem::resize_file(huge, 200u << 20);
  try {
    parse_xmp(huge);
    FAIL() << "a 200 MB preset was read";
  } catch (const PresetError& e) {
    EXPECT_STREQ(e.what(),
                 "fichier trop volumineux pour un preset (200,0 Mo, 4 Mo au plus) : huge.xmp");
  }
  // Sizes are told to a tenth, rounded to the nearest: 5 MiB and a few bytes is no "6 Mo".
  const std::pair<std::uintmax_t, const char*> sizes[] = {
      {(5u << 20) + 300, "5,0 Mo"}, {(4u << 20) + 1, "4,0 Mo"}, {(5u << 20) * 11 / 10, "5,5 Mo"},
      {(4u << 20) + (1u << 20) * 96 / 100, "5,0 Mo"}};
  for (const auto& [bytes, text] : sizes) {
    std::filesystem::resize_file(huge, bytes);
    try {
      parse_xmp(huge);
      ADD_FAILURE() << bytes << " bytes were read";
    } catch (const PresetError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("fichier trop volumineux pour un preset (") +
                                           text + ", 4 Mo au plus) : huge.xmp");
    }
  }
  // Just over the cap is refused, just under it is read.
  const std::string preset = xmp_text("crs:Vibrance=\"10\"");
  const std::string filler =
      "<!--" + std::string(MAX_PRESET_BYTES - preset.size() - 7, 'x') + "-->";
  EXPECT_EQ(parse(filler + preset).vibrance, 10);
  EXPECT_NE(refusal(filler + " " + preset + " ").find("trop volumineux"), std::string::npos);
  // A device without a size is cut off while reading.
  EXPECT_THROW(parse_xmp("/dev/zero"), PresetError);
}

TEST_F(PresetTest, BytesThatAreNotUtf8AreReplaced) {
  // A name saved in Latin-1, a BOM, and a stray byte in a comment.
  const Preset p =
      parse("\xEF\xBB\xBF" + xmp_text("crs:Vibrance=\"5\"",
                                      name_element("\xC9t\xE9 dor\xE9") + "<!-- \xFF\xFE -->"));
  // Each invalid byte becomes one U+FFFD, the bytes EF BF BD. 0xC9 would start a two-byte
  // sequence, but the "t" after it is no continuation byte and is kept.
  EXPECT_EQ(p.name, "\xEF\xBF\xBDt\xEF\xBF\xBD dor\xEF\xBF\xBD");
  EXPECT_EQ(p.vibrance, 5);
  // The replaced byte stays in the value, so it must not be read as 1.
  EXPECT_NE(refusal(xmp_text("crs:Vibrance=\"1\xFF\"")).find("Vibrance"), std::string::npos);
}

}  // namespace
}  // namespace trevane::looks
