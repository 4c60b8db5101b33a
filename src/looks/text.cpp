// UTF-8 repair and ASCII transliteration; both walk the text once with the decoder below.
#include "looks/text.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace trevane::looks {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at s[i], advancing i; an ill-formed sequence gives REPLACEMENT.
char32_t decode_one(std::string_view s, std::size_t& i) {
  return base::decode_utf8(s, i).value_or(REPLACEMENT);
}

using base::append_utf8;

// ASCII forms of U+00C0..U+00FF.
constexpr const char* LATIN1_ASCII[64] = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I",  "I",
    "D", "N", "O", "O", "O", "O", "O",  "x", "O", "U", "U", "U", "U", "Y", "TH", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",
    "d", "n", "o", "o", "o", "o", "o",  "/", "o", "u", "u", "u", "u", "y", "th", "y"};

const char* ascii_form(char32_t c) {
  if (c >= 0xC0 && c <= 0xFF) return LATIN1_ASCII[c - 0xC0];
  switch (c) {
    case 0xA0:  // no-break space
    case 0x202F:
      return " ";
    case 0xAB:  // « » ‘ ’ “ ”
    case 0xBB:
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
      return "'";
    case 0x2013:  // – —
    case 0x2014:
      return "-";
    case 0x2026:
      return "...";
    case 0x152:
      return "OE";
    case 0x153:
      return "oe";
    case 0x160:
      return "S";
    case 0x161:
      return "s";
    case 0x178:
      return "Y";
    case 0x17D:
      return "Z";
    case 0x17E:
      return "z";
    default:
      return "?";
  }
}

}  // namespace

std::string utf8_replacing_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII dominate XMP: copy them without decoding.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out += bytes[i++];
      continue;
    }
    append_utf8(out, decode_one(bytes, i));
  }
  return out;
}

std::string ascii_title(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = decode_one(utf8, i);
    if (c == '"')
      out += '\'';
    else if (c < 0x20 || c == 0x7F)
      out += ' ';
    else if (c < 0x80)
      out += static_cast<char>(c);
    else
      out += ascii_form(c);
  }
  return out;
}

}  // namespace trevane::looks
