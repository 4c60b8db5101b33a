// Colour profiles: reading and checking the archive, densifying the lattice, the process-wide
// cache and the per-pixel lookup. A profile file arrives from outside, so every number in it is
// checked (sizes, type, finiteness) before the table is built; the lookup itself is one index and
// one table read per pixel.
#include "develop/profile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include "develop/npz.hpp"
#include "develop/numbers.hpp"

namespace trevane::develop {

namespace {

// A 65-point lattice in doubles is under 7 MB; a member declaring more than 64 MB is refused
// before it is unpacked, whatever its compressed size.
constexpr std::uint64_t MAX_MEMBER_BYTES = std::uint64_t{1} << 26;

// Only the file name goes into the message, without its folders.
std::string display_name(const std::filesystem::path& p) {
  return p.filename().string();
}

// Marked noreturn so that the catch branches of read_colour_profile can end with it and need no
// return value.
[[noreturn]] void unusable(const std::filesystem::path& path, const std::string& why) {
  throw ProfileError("Profil de couleur inutilisable : " + display_name(path) + " (" + why +
                     "). Choisis un autre profil dans les réglages.");
}

// Accepts a bare scalar or a one-element vector; a shape such as (1, 1) is refused although it too
// holds one number.
int lattice_size(const NpyArray& k) {
  if (k.count() != 1 || k.shape.size() > 1)
    throw NpyError("« K » doit être un seul nombre, reçu la forme " + k.shape_text());
  const double v = k.at(0);
  // Written as a negated equality so that a NaN, which equals nothing, is refused too. Infinity
  // passes the equality but fails the upper bound. The minimum is 2 because interpolation needs
  // two neighbouring points on each axis.
  if (!(v == std::floor(v)) || v < 2 || v > PROFILE_MAX_LATTICE) {
    // Selects the wording only: 1 is shown as "1" and 2.5 as "2.500000". The 1e15 bound keeps the
    // conversion to long long in range.
    const bool whole = v == std::floor(v) && std::abs(v) < 1e15;
    throw NpyError("taille de grille K = " +
                   (whole ? std::to_string(static_cast<long long>(v)) : std::to_string(v)) +
                   " invalide (de 2 à " + std::to_string(PROFILE_MAX_LATTICE) + ")");
  }
  return static_cast<int>(v);
}

// Returns exactly K x K x K rows of three floats in row-major order, whatever the order in the
// file. Surplus rows are ignored; too few are an error. For K = 2 that means 8 rows and 24 values.
std::vector<float> lattice_rows(const NpyArray& a, int K) {
  if (a.kind != 'f') throw NpyError("« lattice » doit contenir des nombres à virgule");
  if (a.shape.size() != 2 || a.shape[1] != 3)
    throw NpyError("forme " + a.shape_text() + " inattendue pour « lattice » : (N, 3) attendu");
  const std::uint64_t rows = a.shape[0];
  const std::uint64_t needed = static_cast<std::uint64_t>(K) * K * K;
  if (rows < needed)
    throw NpyError("« lattice » a " + std::to_string(rows) + " lignes, " + std::to_string(needed) +
                   " attendues pour K = " + std::to_string(K));
  std::vector<float> out(static_cast<std::size_t>(needed) * 3);
  // With 8 rows, the value at row 2, column 1 is element 1 x 8 + 2 = 10 in a column-major file and
  // 2 x 3 + 1 = 7 in a row-major one. The column stride is the file's row count, not the needed
  // one, since surplus rows still take up room in each column.
  for (std::uint64_t r = 0; r < needed; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Column-major files are read in their own order rather than refused.
      const std::uint64_t i = a.fortran_order ? c * rows + r : r * 3 + c;
      const double v = a.at(i);
      if (!std::isfinite(v)) throw NpyError("« lattice » contient des valeurs non finies");
      out[r * 3 + c] = static_cast<float>(v);
    }
  }
  return out;
}

// The modification time is part of the key, so a profile saved again under the same name is read
// afresh instead of being served from the old table.
struct CacheKey {
  std::string path;
  long long mtime_ns;
  // Orders by path, then by time, as std::map requires.
  bool operator<(const CacheKey& o) const {
    return path != o.path ? path < o.path : mtime_ns < o.mtime_ns;
  }
};

// Empty when stat fails, as it does for a missing file; load_colour_profile turns that into a null
// profile. Nanoseconds keep apart two saves within one second where the file system records them.
std::optional<long long> mtime_ns(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace

// Fills a PROFILE_GRID cube from the K lattice by trilinear interpolation, so that the per-pixel
// lookup needs no interpolation of its own. The caller must ensure K is at least 2 and that the
// lattice holds 3 x K x K x K values; neither is checked here.
ColourProfile densify_lattice(std::span<const float> lattice, int K) {
  const std::size_t K1 = static_cast<std::size_t>(K), K2 = K1 * K1;
  ColourProfile p;
  p.table.resize(static_cast<std::size_t>(PROFILE_GRID) * PROFILE_GRID * PROFILE_GRID * 3);
  // Per grid level: lower lattice index and weight, the same on every axis.
  int lo[PROFILE_GRID];
  float frac[PROFILE_GRID];
  for (int i = 0; i < PROFILE_GRID; ++i) {
    const float t =
        static_cast<float>(i) / static_cast<float>(PROFILE_GRID - 1) * static_cast<float>(K - 1);
    // Capped at K - 2 so that lo + 1 stays inside the lattice. For K = 5 the last level gives t =
    // 4, hence lo = 3 and weight 1, which reads point 4 alone.
    lo[i] = std::min(static_cast<int>(t), K - 2);
    frac[i] = t - static_cast<float>(lo[i]);
  }
  float* out = p.table.data();
  // Red varies fastest and blue slowest, so out can simply advance by three; apply_color_profile
  // computes its index from the same layout.
  for (int ib = 0; ib < PROFILE_GRID; ++ib) {
    for (int ig = 0; ig < PROFILE_GRID; ++ig) {
      for (int ir = 0; ir < PROFILE_GRID; ++ir, out += 3) {
        const float fr = frac[ir], fg = frac[ig], fb = frac[ib];
        float acc[3] = {0.0f, 0.0f, 0.0f};
        for (int dz = 0; dz < 2; ++dz) {
          for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
              // Each corner's weight is the product of its three axis weights, and the eight add
              // up to 1, so a uniform lattice stays uniform.
              const float w = (dx ? fr : 1.0f - fr) * (dy ? fg : 1.0f - fg) * (dz ? fb : 1.0f - fb);
              // For K = 5 and a corner at red 1, green 2, blue 3, the row is 1 + 2 x 5 + 3 x 25 =
              // 86.
              const std::size_t row = static_cast<std::size_t>(lo[ir] + dx) +
                                      static_cast<std::size_t>(lo[ig] + dy) * K1 +
                                      static_cast<std::size_t>(lo[ib] + dz) * K2;
              for (int c = 0; c < 3; ++c) acc[c] += w * lattice[row * 3 + c];
            }
          }
        }
        for (int c = 0; c < 3; ++c) out[c] = acc[c];
      }
    }
  }
  return p;
}

ColourProfile read_colour_profile(const std::filesystem::path& path) {
  try {
    const NpzArchive archive(path);
    // K is read first because the lattice is checked against it; a single number needs little
    // room, hence the small limit.
    const int K = lattice_size(archive.read("K", 4096));
    const std::vector<float> rows = lattice_rows(archive.read("lattice", MAX_MEMBER_BYTES), K);
    return densify_lattice(rows, K);
  } catch (const NpyError& e) {
    // Archive and content errors, like a lack of memory below, become a ProfileError naming the
    // file; other exceptions pass through unchanged.
    unusable(path, e.what());
  } catch (const std::bad_alloc&) {
    unusable(path, "mémoire insuffisante");
  }
}

// Null means that there is no file to use, whereas a file that exists but is unusable throws. The
// table is const and shared, so several threads can read it without a lock and it lives as long as
// anyone holds it.
std::shared_ptr<const ColourProfile> load_colour_profile(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::map<CacheKey, std::shared_ptr<const ColourProfile>> cache;
  const auto time = mtime_ns(path);
  if (!time) return nullptr;
  const CacheKey key{path.string(), *time};
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // Built outside the lock: two threads building the same version make equal tables, and the
  // first stored wins.
  auto profile = std::make_shared<const ColourProfile>(read_colour_profile(path));
  std::lock_guard lock(mutex);
  // emplace keeps an entry that another thread stored in the meantime and returns that one, so all
  // callers share a single table.
  return cache.emplace(key, std::move(profile)).first->second;
}

Image apply_color_profile(Image img, const std::filesystem::path& path, double strength,
                          Metrics& m) {
  const auto profile = load_colour_profile(path);
  if (!profile) return img;
  bool sunset = false;
  if (m.contains("tone_sunset")) {
    // get_if gives null when the metric holds another type, which then counts as no sunset.
    const auto* flag = std::get_if<bool>(&m.get("tone_sunset"));
    sunset = flag && *flag;
  }
  const double eff = sunset ? strength * 0.5 : strength;
  // Leaves before the metric is set, so color_profile appears in the metrics only when the pixels
  // were really changed. A strength of 1 on a sunset gives 0.5.
  if (eff <= 0.01) return img;
  m.set("color_profile", round_to(eff, 2));

  const float* table = profile->table.data();
  const bool blend = eff < 0.999;
  const float e = static_cast<float>(eff);
  // Picks the nearest grid level: with 33 levels, 0.5 becomes 16.5 and is cut to 16. The limits
  // are applied before the cast because converting a negative, NaN or too large float to an
  // unsigned integer is undefined.
  auto level = [](float v) {
    float t = v * static_cast<float>(PROFILE_GRID - 1) + 0.5f;
    t = t > 0.0f ? t : 0.0f;  // also a NaN
    t = t < static_cast<float>(PROFILE_GRID - 1) ? t : static_cast<float>(PROFILE_GRID - 1);
    return static_cast<std::size_t>(t);
  };
  float* p = img.data();
  for (std::size_t i = 0, n = img.pixel_count(); i < n; ++i) {
    float* px = p + 3 * i;
    // All three levels are read before the loop below overwrites the pixel, since each output
    // channel depends on the whole input colour.
    const float* out = table + 3 * (level(px[0]) + level(px[1]) * PROFILE_GRID +
                                    level(px[2]) * PROFILE_GRID * PROFILE_GRID);
    for (int c = 0; c < 3; ++c) px[c] = blend ? px[c] + (out[c] - px[c]) * e : out[c];
  }
  return img;
}

// Returns the canonical path of a regular file below profiles_dir, or nothing for any other
// request. Links and ".." are resolved on both sides before comparing, so a link inside the folder
// that leads elsewhere is refused.
std::optional<std::filesystem::path> resolve_color_profile(
    const std::filesystem::path& requested, const std::filesystem::path& profiles_dir,
    const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  std::string text = requested.string();
  if (text.empty()) return std::nullopt;
  // Only the plain home forms are expanded: with home /home/u, "~/a.npz" becomes /home/u/a.npz,
  // while "~name/a.npz" stays as it is.
  if (text == "~" || text.starts_with("~/")) text = home.string() + text.substr(1);
  std::error_code ec;
  // canonical needs the file to exist, so a missing one ends here with an error code instead of an
  // exception.
  const fs::path file = fs::canonical(text, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  const fs::path dir = fs::canonical(profiles_dir, ec);
  if (ec) return std::nullopt;
  // Inside means below: every component of the folder, then at least one more.
  const auto [d, f] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
  // Comparing by component keeps /p/colour-old/a.npz out of /p/colour, which a text prefix test
  // would let in. The second test refuses the folder itself.
  if (d != dir.end() || f == file.end()) return std::nullopt;
  return file;
}

}  // namespace trevane::develop
