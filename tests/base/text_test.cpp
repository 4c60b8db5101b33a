// UTF-8 helpers: what counts as well-formed (file names the service can be told), where a cut
// falls, and the decoder's maximal-subpart recovery the preset reader relies on.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevane::base {
namespace {

TEST(Utf8, WellFormedOrNot) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"IMG_12 (2).jpg", true},
           {"Arrivée — œuvre « 10 km ».jpg", true},
           {"\xF0\x9F\x8F\x83 run.jpg", true},    // U+1F3C3
           {"\xF4\x8F\xBF\xBF", true},            // U+10FFFF, the last code point
           {"caf\xE9.jpg", false},                // Latin-1 é
           {"\xC0\xAF", false},                   // overlong '/'
           {"\xE0\x80\xAF", false},               // overlong '/', three bytes
           {"\xED\xA0\x80", false},               // a surrogate
           {"\xF4\x90\x80\x80", false},           // above U+10FFFF
           {"\xE2\x82", false},                   // cut short
           {"\x80", false},                       // a lone continuation byte
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valid_utf8(c.text), c.valid);
  }
}

TEST(Utf8, CutsCountCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string cut;
  };
  for (const Case& c : std::vector<Case>{
           {"ééé", 2, "éé"},
           {std::string(400, 'x'), 300, std::string(300, 'x')},
           {"short", 80, "short"},
           {"a\xF0\x9F\x8F\x83" "b", 2, "a\xF0\x9F\x8F\x83"},
           {"", 3, ""},
           {"abc", 0, ""},
           // Not UTF-8: the stray continuation bytes stay with the byte before them.
           {"\xE9\x80\x80z", 1, "\xE9\x80\x80"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cut_chars(c.text, c.count), c.cut);
  }
}

TEST(Utf8, DecoderSkipsTheMaximalInvalidSubpart) {
  // "\xE2\x82" is the valid start of a three-byte character cut short: one error, then 'A'.
  const std::string text = "\xE2\x82" "A\xF0\x9F\x8F\x83";
  std::size_t i = 0;
  EXPECT_EQ(decode_utf8(text, i), std::nullopt);
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(decode_utf8(text, i), U'A');
  const auto runner = decode_utf8(text, i);
  EXPECT_EQ(runner, U'\U0001F3C3');
  EXPECT_EQ(i, text.size());
  std::string again;
  append_utf8(again, *runner);
  EXPECT_EQ(again, "\xF0\x9F\x8F\x83");
}

}  // namespace
}  // namespace trevane::base
