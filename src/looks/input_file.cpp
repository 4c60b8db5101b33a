#include "looks/input_file.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "develop/numbers.hpp"
#include "looks/errors.hpp"

namespace trevane::looks {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t MEGABYTE = 1u << 20;

// A file's size in Mo of 2^20 bytes, to one decimal with the French comma: 5 MiB and a few bytes
// is "5,0 Mo" (rounding up to whole megabytes called it "6 Mo").
std::string megabytes(std::uintmax_t bytes) {
  const double mo = develop::round_to(static_cast<double>(bytes) / MEGABYTE, 1);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", mo);
  std::string out = text;
  std::replace(out.begin(), out.end(), '.', ',');
  return out + " Mo";
}

// A cap, a whole number of megabytes in practice, written as one.
std::string cap_text(std::uintmax_t bytes) {
  return bytes % MEGABYTE == 0 ? std::to_string(bytes / MEGABYTE) + " Mo" : megabytes(bytes);
}

}  // namespace

std::string read_capped(const fs::path& path, std::uintmax_t max_bytes, const std::string& kind) {
  const std::string name = path.filename().string();
  const auto too_big = [&](const std::string& size) {
    return LookError("fichier trop volumineux pour " + kind + " (" + size + ", " +
                     cap_text(max_bytes) + " au plus) : " + name);
  };
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) throw LookError("fichier introuvable : " + name);
  if (fs::is_directory(st)) throw LookError("lecture impossible (c'est un dossier) : " + name);
  std::uintmax_t expected = 0;
  if (fs::is_regular_file(st)) {
    expected = fs::file_size(path, ec);
    if (ec) expected = 0;
    if (expected > max_bytes) throw too_big(megabytes(expected));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw LookError("lecture impossible : " + name);
  // Read in chunks up to one byte past the cap, which tells a file that grew since it was
  // measured (or a device without a size) from one that fits.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(expected) + 1);
  char chunk[1 << 16];
  while (bytes.size() <= max_bytes && in.read(chunk, sizeof chunk).gcount() > 0)
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw LookError("lecture impossible : " + name);
  if (bytes.size() > max_bytes) throw too_big("plus de " + cap_text(max_bytes));
  return bytes;
}

}  // namespace trevane::looks
