// UTF-8 repair and ASCII transliteration; both walk the text once with the decoder below.
#include "looks/text.hpp"

#include <cstdint>

namespace trevane::looks {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at s[i], advancing i. An ill-formed sequence gives REPLACEMENT and
// advances past its maximal invalid subpart (at least one byte), following the well-formed
// byte table of the Unicode standard (ch. 3, table 3-7).
char32_t decode_one(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return REPLACEMENT;
  }
  char32_t c = b0 & (0x7F >> len);
  std::size_t k = i + 1;
  for (int n = 1; n < len; ++n, ++k) {
    const unsigned char lower = n == 1 ? lo : 0x80, upper = n == 1 ? hi : 0xBF;
    if (k >= s.size() || byte(k) < lower || byte(k) > upper) {
      i = k;  // the valid prefix is consumed with this one replacement
      return REPLACEMENT;
    }
    c = (c << 6) | (byte(k) & 0x3F);
  }
  i = k;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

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
