#include "looks/input_file.hpp"

#include <fstream>
#include <system_error>

#include "looks/errors.hpp"

namespace trevane::looks {

namespace fs = std::filesystem;

namespace {

std::string megabytes(std::uintmax_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " Mo";
}

}  // namespace

std::string read_capped(const fs::path& path, std::uintmax_t max_bytes, const std::string& kind) {
  const std::string name = path.filename().string();
  const auto too_big = [&](const std::string& size) {
    return LookError("fichier trop volumineux pour " + kind + " (" + size + ", " +
                     megabytes(max_bytes) + " au plus) : " + name);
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
  if (bytes.size() > max_bytes) throw too_big("plus de " + megabytes(max_bytes));
  return bytes;
}

}  // namespace trevane::looks
