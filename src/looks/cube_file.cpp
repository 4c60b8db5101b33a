// .cube writing. The numbers are formatted by hand because printf-style formatting of 786,000
// values costs more than grading the grid; the fast path is exact (see put_fixed6) and defers to
// std::to_chars, which rounds like printf, on the rare values it cannot decide.
#include "looks/cube_file.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "develop/image_io.hpp"
#include "looks/errors.hpp"
#include "looks/text.hpp"

namespace trevane::looks {

namespace {

// "00" to "99".
constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Room for one number in the worst case: 309 integer digits, sign, point and six decimals.
constexpr std::size_t MAX_NUMBER_CHARS = 320;

// Writes v as "%.6f" would and returns the end. For v in [0, 1], v * 1e6 carries an error below
// 1e-10, so unless its fraction lies within 1e-6 of one half, rounding it gives the integer that
// rounding the exact decimal value of v gives, which is what printf prints. The rest goes to
// std::to_chars, which rounds like printf.
char* put_fixed6(char* p, double v) {
  if (v >= 0.0 && v <= 1.0 && !std::signbit(v)) {  // printf writes -0.0 as "-0.000000"
    const double scaled = v * 1e6;
    auto n = static_cast<std::uint32_t>(scaled);
    const double frac = scaled - n;
    if (frac < 0.5 - 1e-6 || frac > 0.5 + 1e-6) {
      n += frac > 0.5 ? 1 : 0;
      const std::uint32_t decimals = n % 1000000;
      p[0] = static_cast<char>('0' + n / 1000000);
      p[1] = '.';
      std::memcpy(p + 2, DIGIT_PAIRS + 2 * (decimals / 10000), 2);
      std::memcpy(p + 4, DIGIT_PAIRS + 2 * (decimals / 100 % 100), 2);
      std::memcpy(p + 6, DIGIT_PAIRS + 2 * (decimals % 100), 2);
      return p + 8;
    }
  }
  return std::to_chars(p, p + MAX_NUMBER_CHARS, v, std::chars_format::fixed, 6).ptr;
}

}  // namespace

void append_fixed6(std::string& out, double v) {
  char buf[MAX_NUMBER_CHARS];
  out.append(buf, put_fixed6(buf, v));
}

std::string format_cube(std::string_view title, int size, std::span<const double> rgb) {
  const std::size_t entries = static_cast<std::size_t>(size) * size * size;
  if (size < 2 || rgb.size() != entries * 3)
    throw LookError("Table LUT incohérente (" + std::to_string(rgb.size()) + " valeurs pour " +
                    std::to_string(size) + "³ entrées)");
  std::string out;
  out.reserve(64 + title.size() + entries * 27);
  out += "TITLE \"" + ascii_title(title) + "\"\n";
  out += "LUT_3D_SIZE " + std::to_string(size) + "\n";
  out += "DOMAIN_MIN 0.0 0.0 0.0\n";
  out += "DOMAIN_MAX 1.0 1.0 1.0\n";
  char line[3 * MAX_NUMBER_CHARS + 3];
  for (std::size_t i = 0; i < entries; ++i) {
    char* p = put_fixed6(line, rgb[3 * i]);
    *p++ = ' ';
    p = put_fixed6(p, rgb[3 * i + 1]);
    *p++ = ' ';
    p = put_fixed6(p, rgb[3 * i + 2]);
    *p++ = '\n';
    out.append(line, p);
  }
  return out;
}

void write_cube(const std::filesystem::path& out, std::string_view title, int size,
                std::span<const double> rgb) {
  const std::string text = format_cube(title, size, rgb);
  develop::write_file_atomic(
      out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace trevane::looks
