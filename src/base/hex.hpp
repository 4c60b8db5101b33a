// Lower-case hexadecimal of bytes: digests, and the develop worker's file names on its pipe.
#pragma once

#include <string>
#include <string_view>

namespace trevane::base {

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char b : bytes) {
    const auto c = static_cast<unsigned char>(b);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace trevane::base
