// .cube reading and application. Tolerated: TITLE, comments, blank lines, a DOMAIN or INPUT_RANGE
// that states the usual 0..1 domain. Refused with a clear message: 1D tables, other domains, a
// missing size, a wrong number of rows, non-numeric rows. Every file our own look tools write
// is a plain 3D table and reads here.
#include "develop/lut.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include "develop/parallel.hpp"

namespace trevane::develop {

namespace {

[[noreturn]] void fail(const std::string& name, const std::string& why) {
  throw LutError("LUT illisible (" + why + ") : " + name);
}

bool parse_floats(const std::string& line, float* out, int count) {
  std::istringstream in(line);
  for (int i = 0; i < count; ++i)
    if (!(in >> out[i])) return false;
  std::string rest;
  return !(in >> rest);
}

void check_domain(const std::string& line, const std::string& keyword, const std::string& name,
                  float expected, int count) {
  float v[3];
  if (!parse_floats(line.substr(keyword.size()), v, count)) fail(name, keyword + " mal formé");
  for (int i = 0; i < count; ++i)
    if (v[i] != expected) fail(name, "domaine autre que 0 à 1");
}

}  // namespace

Lut3D parse_cube(const std::string& text, const std::string& name) {
  Lut3D lut;
  // Editors on Windows open the file with a byte-order mark: a look like any other.
  static constexpr std::string_view BOM = "\xEF\xBB\xBF";
  std::istringstream in(text.rfind(BOM, 0) == 0 ? text.substr(BOM.size()) : text);
  std::string line;
  std::size_t expected = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A comment may also close a line ("LUT_3D_SIZE 33 # grille"); titles are quoted text.
    if (const auto hash = line.find('#');
        hash != std::string::npos && line.find('"') == std::string::npos)
      line.erase(hash);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line = line.substr(first);
    if (std::isalpha(static_cast<unsigned char>(line[0]))) {
      if (lut.size && lut.table.size() > 0) fail(name, "mot-clé après les données");
      if (line.rfind("TITLE", 0) == 0) continue;
      if (line.rfind("LUT_3D_SIZE", 0) == 0) {
        std::istringstream s(line.substr(11));
        int n = 0;
        std::string rest;
        if (!(s >> n) || (s >> rest) || n < 2 || n > 256) fail(name, "LUT_3D_SIZE invalide");
        lut.size = n;
        expected = static_cast<std::size_t>(n) * n * n;
        lut.table.reserve(expected * 3);
        continue;
      }
      if (line.rfind("LUT_1D_SIZE", 0) == 0) fail(name, "table 1D non prise en charge");
      if (line.rfind("DOMAIN_MIN", 0) == 0) {
        check_domain(line, "DOMAIN_MIN", name, 0.0f, 3);
        continue;
      }
      if (line.rfind("DOMAIN_MAX", 0) == 0) {
        check_domain(line, "DOMAIN_MAX", name, 1.0f, 3);
        continue;
      }
      // Written by some tools beside a 3D table alone; 0 to 1 is the only range taken either way.
      if (line.rfind("LUT_3D_INPUT_RANGE", 0) == 0 || line.rfind("LUT_1D_INPUT_RANGE", 0) == 0) {
        float v[2];
        if (!parse_floats(line.substr(18), v, 2) || v[0] != 0.0f || v[1] != 1.0f)
          fail(name, "domaine autre que 0 à 1");
        continue;
      }
      fail(name, "mot-clé inconnu « " + line.substr(0, line.find_first_of(" \t")) + " »");
    }
    if (!lut.size) fail(name, "données avant LUT_3D_SIZE");
    float v[3];
    if (!parse_floats(line, v, 3)) fail(name, "ligne de données invalide");
    if (lut.table.size() >= expected * 3) fail(name, "trop de lignes de données");
    lut.table.insert(lut.table.end(), v, v + 3);
  }
  if (!lut.size) fail(name, "LUT_3D_SIZE absent");
  if (lut.table.size() != expected * 3) fail(name, "nombre de lignes de données incorrect");
  return lut;
}

std::shared_ptr<const Lut3D> load_lut(const std::filesystem::path& path) {
  // Keyed by path and checked against the file's time and size, so a look imported again under
  // the same name (the panel replaces the file) is read again rather than served stale.
  struct Entry {
    std::filesystem::file_time_type mtime;
    std::uintmax_t size;
    std::shared_ptr<const Lut3D> lut;
  };
  static std::mutex mutex;
  static std::map<std::string, Entry> cache;
  const std::string key = path.string();
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(path, ec);
  const auto size = ec ? 0 : std::filesystem::file_size(path, ec);
  if (ec) throw LutError("LUT introuvable : " + key);
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key);
        it != cache.end() && it->second.mtime == mtime && it->second.size == size)
      return it->second.lut;
  }
  // Parsed outside the lock so a large file never stalls other threads' lookups; when two threads
  // parse the same version of a file, the first one stored is the one everybody shares.
  std::ifstream f(path, std::ios::binary);
  if (!f) throw LutError("LUT introuvable : " + key);
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) throw LutError("LUT illisible : " + key);
  auto lut = std::make_shared<const Lut3D>(parse_cube(ss.str(), key));
  std::lock_guard lock(mutex);
  Entry& entry = cache[key];
  if (entry.lut && entry.mtime == mtime && entry.size == size) return entry.lut;
  entry = Entry{mtime, size, lut};
  return lut;
}

Image8 apply_lut(const Image8& img, const Lut3D& lut, double strength) {
  const int n = lut.size;
  // Per 8-bit level: lower grid index and interpolation weight, shared by the three axes.
  std::array<int, 256> idx{};
  std::array<float, 256> frac{};
  for (int v = 0; v < 256; ++v) {
    const double pos = v / 255.0 * (n - 1);
    const int i = std::min(static_cast<int>(pos), n - 2);
    idx[v] = i;
    frac[v] = static_cast<float>(pos - i);
  }
  const float* t = lut.table.data();
  const std::size_t sg = static_cast<std::size_t>(n) * 3, sb = static_cast<std::size_t>(n) * n * 3;
  const bool blend = strength < 1.0;
  const float s = static_cast<float>(strength);
  Image8 out(img.width(), img.height());
  const std::uint8_t* src = img.data();
  std::uint8_t* dst = out.data();
  parallel_ranges(img.pixel_count(), PIXEL_GRAIN, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      const std::uint8_t* in = src + 3 * p;
      const int r = in[0], g = in[1], b = in[2];
      const float fr = frac[r], fg = frac[g], fb = frac[b];
      const float* c000 = t + static_cast<std::size_t>(idx[r]) * 3 + idx[g] * sg + idx[b] * sb;
      for (int ch = 0; ch < 3; ++ch) {
        const float* c = c000 + ch;
        const float x00 = c[0] + (c[3] - c[0]) * fr;
        const float x10 = c[sg] + (c[sg + 3] - c[sg]) * fr;
        const float x01 = c[sb] + (c[sb + 3] - c[sb]) * fr;
        const float x11 = c[sb + sg] + (c[sb + sg + 3] - c[sb + sg]) * fr;
        const float y0 = x00 + (x10 - x00) * fg;
        const float y1 = x01 + (x11 - x01) * fg;
        const float v = (y0 + (y1 - y0) * fb) * 255.0f;
        float q = std::clamp(std::nearbyint(v), 0.0f, 255.0f);
        if (blend) q = std::clamp(std::floor(in[ch] + s * (q - in[ch])), 0.0f, 255.0f);
        dst[3 * p + ch] = static_cast<std::uint8_t>(q);
      }
    }
  });
  return out;
}

}  // namespace trevane::develop
