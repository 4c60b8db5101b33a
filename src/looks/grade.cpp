// Curve tables and the grading kernel. Grading is a pure function of one colour, so the grid is
// graded in batches held as structure of arrays: every step is a plain loop over one batch with
// selects instead of branches, which the compiler turns into SIMD code (`omp simd`, built with
// -fopenmp-simd; no threads involved). A single colour goes through the same loops with a batch
// of one, so there is only one copy of each formula. Everything stays in double precision: the
// table is written to six decimals.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "looks/xmp_lut.hpp"

namespace trevane::looks {

namespace {

constexpr double LUMA_R = 0.2126, LUMA_G = 0.7152, LUMA_B = 0.0722;
constexpr std::size_t BATCH = 256;

inline double clip01(double x) {
  return x > 0.0 ? (x < 1.0 ? x : 1.0) : 0.0;  // NaN becomes 0
}

// floor() for |x| < 2^51 in plain arithmetic, so that it vectorises on any x86-64 (the library
// call does not, and SSE2 has no rounding instruction): adding and removing 1.5 * 2^52 rounds to
// the nearest integer, and a result above x steps down by one.
inline double floor_small(double x) {
  constexpr double magic = 6755399441055744.0;
  const double r = (x + magic) - magic;
  return r > x ? r - 1.0 : r;
}

// cos^2 of t * pi/2 for t in [0, 1], by its Taylor series in theta = t * pi/2 (12 terms: the
// error is below 1e-16 on the whole range); std::cos does not vectorise.
inline double cos_squared_quarter_turn(double t) {
  const double theta = t * (std::numbers::pi / 2);
  const double x = theta * theta;
  // cos(theta) = sum (-1)^k x^k / (2k)!, evaluated from the highest term down.
  double c = -1.0 / 1.1240007277776077e21;  // -1/22!
  c = c * x + 1.0 / 2.43290200817664e18;    // 1/20!
  c = c * x - 1.0 / 6.402373705728e15;      // 1/18!
  c = c * x + 1.0 / 20922789888000.0;       // 1/16!
  c = c * x - 1.0 / 87178291200.0;          // 1/14!
  c = c * x + 1.0 / 479001600.0;            // 1/12!
  c = c * x - 1.0 / 3628800.0;              // 1/10!
  c = c * x + 1.0 / 40320.0;                // 1/8!
  c = c * x - 1.0 / 720.0;                  // 1/6!
  c = c * x + 1.0 / 24.0;                   // 1/4!
  c = c * x - 1.0 / 2.0;                    // 1/2!
  c = c * x + 1.0;
  return c * c;
}

// Weight of a hue band for a hue in turns: cos^2 of the angular distance, reaching 0 at 60
// degrees from the band's centre.
inline double band_weight(double hue, double centre_deg) {
  double d = std::fabs(hue * 360.0 - centre_deg);
  d = d > 180.0 ? 360.0 - d : d;
  const double t = d / 60.0;
  return t < 1.0 ? cos_squared_quarter_turn(t) : 0.0;
}

// Hexcone HSV to RGB, hue in turns (taken modulo 1).
inline void hsv_to_rgb(double h, double s, double v, double& r, double& g, double& b) {
  h = h - floor_small(h);
  const double h6 = h * 6.0;
  double sector = floor_small(h6);
  const double f = h6 - sector;
  sector = sector >= 6.0 ? 0.0 : sector;  // h rounded up to exactly 1
  const double p = v * (1.0 - s), q = v * (1.0 - s * f), t = v * (1.0 - s * (1.0 - f));
  // Sector by sector as plain selects (no short-circuit logic), so the loop stays branch-free.
  double rr = p, gg = p, bb = p;
  rr = sector == 0.0 ? v : rr;
  gg = sector == 0.0 ? t : gg;
  rr = sector == 1.0 ? q : rr;
  gg = sector == 1.0 ? v : gg;
  gg = sector == 2.0 ? v : gg;
  bb = sector == 2.0 ? t : bb;
  gg = sector == 3.0 ? q : gg;
  bb = sector == 3.0 ? v : bb;
  rr = sector == 4.0 ? t : rr;
  bb = sector == 4.0 ? v : bb;
  rr = sector == 5.0 ? v : rr;
  bb = sector == 5.0 ? q : bb;
  r = rr, g = gg, b = bb;
}

// Zero-luma colour offset of a hue given in degrees: the fully saturated colour minus its luma.
struct Tint {
  double r = 0, g = 0, b = 0;
};
Tint tint_of(double hue_deg) {
  double r, g, b;
  hsv_to_rgb(hue_deg / 360.0, 1.0, 1.0, r, g, b);
  const double y = LUMA_R * r + LUMA_G * g + LUMA_B * b;
  return {r - y, g - y, b - y};
}

// A tint scaled by its setting: added as offset * weight per colour.
struct Wheel {
  Tint offset;
  bool on = false;
};
Wheel wheel(double hue_deg, double sat, double scale) {
  if (sat == 0) return {};
  const Tint t = tint_of(hue_deg);
  const double a = sat / 100.0 * scale;
  return {{t.r * a, t.g * a, t.b * a}, true};
}

// The preset turned into what the kernel reads: tables, per-band coefficients, scaled wheels.
struct Grade {
  std::optional<CurveTable> master, red, green, blue;
  bool bands = false;
  double band_hue[BAND_COUNT]{}, band_sat[BAND_COUNT]{}, band_lum[BAND_COUNT]{};
  double saturation = 0;  // setting / 100
  double vibrance = 0;    // setting / 100
  bool split = false;
  double pivot = 0.5;
  Wheel split_sh, split_hi;
  bool grade = false;
  Wheel cg_sh, cg_mid, cg_hi, cg_global;

  explicit Grade(const Preset& p) {
    if (p.curve) master = monotone_lut(*p.curve);
    if (p.curve_r) red = monotone_lut(*p.curve_r);
    if (p.curve_g) green = monotone_lut(*p.curve_g);
    if (p.curve_b) blue = monotone_lut(*p.curve_b);
    for (int k = 0; k < BAND_COUNT; ++k) {
      band_hue[k] = p.hue[k] / 100.0 / 12.0;  // +-100 turns the hue by +-30 degrees
      band_sat[k] = p.sat[k] / 100.0;
      band_lum[k] = p.lum[k] / 100.0 * 0.5;
      bands = bands || p.hue[k] != 0 || p.sat[k] != 0 || p.lum[k] != 0;
    }
    saturation = p.saturation / 100.0;
    vibrance = p.vibrance / 100.0;
    split = p.split_sh_sat != 0 || p.split_hi_sat != 0;
    pivot = 0.5 + 0.4 * std::clamp(p.split_balance / 100.0, -1.0, 1.0);
    split_sh = wheel(p.split_sh_hue, p.split_sh_sat, 0.6);
    split_hi = wheel(p.split_hi_hue, p.split_hi_sat, 0.6);
    const double k = 0.5 * (0.5 + std::clamp(p.cg_blend / 100.0, 0.0, 1.0));
    cg_sh = wheel(p.cg_sh_hue, p.cg_sh_sat, k);
    cg_mid = wheel(p.cg_mid_hue, p.cg_mid_sat, k);
    cg_hi = wheel(p.cg_hi_hue, p.cg_hi_sat, k);
    cg_global = wheel(p.cg_global_hue, p.cg_global_sat, k);
    grade = cg_sh.on || cg_mid.on || cg_hi.on || cg_global.on;
  }
};

void apply_table(const std::optional<CurveTable>& table, double* x, std::size_t n) {
  if (!table) return;
  for (std::size_t i = 0; i < n; ++i) x[i] = apply_curve(*table, x[i]);
}

inline void add_wheel(const Wheel& w, double weight, double& r, double& g, double& b) {
  r += w.offset.r * weight;
  g += w.offset.g * weight;
  b += w.offset.b * weight;
}

// Grades n <= BATCH colours held as three arrays, in place. Built twice, for any x86-64 (two
// doubles per vector) and for AVX2 (four), chosen at load time. Both round identically: the
// operations are the same IEEE ones, and no contraction into FMA happens in ISO C++ mode.
__attribute__((target_clones("avx2", "default"))) void grade_batch(const Grade& G,
                                                                   double* __restrict r,
                                                                   double* __restrict g,
                                                                   double* __restrict b,
                                                                   std::size_t n) {
  // Curves: table lookups (gathers), left scalar.
  apply_table(G.master, r, n);
  apply_table(G.master, g, n);
  apply_table(G.master, b, n);
  apply_table(G.red, r, n);
  apply_table(G.green, g, n);
  apply_table(G.blue, b, n);

  double h[BATCH], s[BATCH], v[BATCH];
#pragma omp simd
  for (std::size_t i = 0; i < n; ++i) {
    const double R = clip01(r[i]), Gc = clip01(g[i]), B = clip01(b[i]);
    const double mx = std::max(R, std::max(Gc, B)), mn = std::min(R, std::min(Gc, B));
    const double delta = mx - mn;
    const bool has_hue = delta > 1e-12;
    const double dd = has_hue ? delta : 1.0;
    // The channel holding the maximum decides; ties go to red, then green.
    double hue = R == mx ? (Gc - B) / dd : Gc == mx ? 2.0 + (B - R) / dd : 4.0 + (R - Gc) / dd;
    hue = has_hue ? hue / 6.0 : 0.0;
    h[i] = hue - floor_small(hue);
    s[i] = mx > 1e-12 ? delta / (mx > 1e-12 ? mx : 1.0) : 0.0;
    v[i] = mx;
  }

  if (G.bands) {
    double dh[BATCH], ds[BATCH], dv[BATCH];
    std::fill_n(dh, n, 0.0);
    std::fill_n(ds, n, 0.0);
    std::fill_n(dv, n, 0.0);
    for (int k = 0; k < BAND_COUNT; ++k) {
      const double ah = G.band_hue[k], as = G.band_sat[k], av = G.band_lum[k],
                   centre = BAND_CENTRES[k];
      if (ah == 0 && as == 0 && av == 0) continue;
#pragma omp simd
      for (std::size_t i = 0; i < n; ++i) {
        const double w = band_weight(h[i], centre);
        dh[i] += w * ah;
        ds[i] += w * as;
        dv[i] += w * av;
      }
    }
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
      const double hue = h[i] + dh[i];
      h[i] = hue - floor_small(hue);
      s[i] = clip01(s[i] * (1.0 + ds[i]));
      v[i] = clip01(v[i] * (1.0 + dv[i]));
    }
  }

  if (G.saturation != 0) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) s[i] = clip01(s[i] * (1.0 + G.saturation));
  }

  if (G.vibrance != 0) {
    // Skin (the orange band) gets half the boost.
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
      const double skin = band_weight(h[i], BAND_CENTRES[1]);
      const double amount = G.vibrance * (1.0 - 0.5 * skin);
      s[i] = clip01(s[i] + amount * (1.0 - s[i]) * s[i] * 2.0);
    }
  }

#pragma omp simd
  for (std::size_t i = 0; i < n; ++i) hsv_to_rgb(h[i], s[i], v[i], r[i], g[i], b[i]);

  if (G.split) {
    const double pivot = G.pivot;
    const double below = std::max(pivot, 0.001), above = std::max(1.0 - pivot, 0.001);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
      const double y = LUMA_R * r[i] + LUMA_G * g[i] + LUMA_B * b[i];
      const double ws = clip01((pivot - y) / below), wh = clip01((y - pivot) / above);
      double R = r[i], Gc = g[i], B = b[i];
      add_wheel(G.split_sh, ws * std::sqrt(ws), R, Gc, B);  // weight^1.5
      add_wheel(G.split_hi, wh * std::sqrt(wh), R, Gc, B);
      r[i] = R, g[i] = Gc, b[i] = B;
    }
  }

  if (G.grade) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
      // All four weights from the luma before any wheel.
      const double y = LUMA_R * r[i] + LUMA_G * g[i] + LUMA_B * b[i];
      const double ws = clip01((0.5 - y) / 0.5), wh = clip01((y - 0.5) / 0.5);
      const double wm = clip01(1.0 - 2.0 * std::fabs(y - 0.5));
      double R = r[i], Gc = g[i], B = b[i];
      add_wheel(G.cg_sh, ws * std::sqrt(ws), R, Gc, B);
      add_wheel(G.cg_mid, wm, R, Gc, B);
      add_wheel(G.cg_hi, wh * std::sqrt(wh), R, Gc, B);
      add_wheel(G.cg_global, 1.0, R, Gc, B);
      r[i] = R, g[i] = Gc, b[i] = B;
    }
  }

#pragma omp simd
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = clip01(r[i]);
    g[i] = clip01(g[i]);
    b[i] = clip01(b[i]);
  }
}

}  // namespace

std::optional<CurveTable> monotone_lut(const Curve& points, int n) {
  if (n < 2) throw LookError("Table de courbe trop courte");
  std::vector<CurvePoint> pts;
  for (const auto& p : points) pts.push_back({p.x / 255.0, p.y / 255.0});
  std::stable_sort(pts.begin(), pts.end(),
                   [](const CurvePoint& a, const CurvePoint& b) { return a.x < b.x; });
  if (pts.size() < 2) return std::nullopt;
  const bool identity = std::all_of(pts.begin(), pts.end(), [](const CurvePoint& p) {
    return std::fabs(p.y - p.x) <= 1e-8 + 1e-5 * std::fabs(p.x);
  });
  if (identity) return std::nullopt;
  // Two points on one input level would make a zero-width interval (an infinite slope): the
  // first one stands.
  pts.erase(std::unique(pts.begin(), pts.end(),
                        [](const CurvePoint& a, const CurvePoint& b) { return a.x == b.x; }),
            pts.end());
  if (pts.size() < 2) return std::nullopt;

  const std::size_t m = pts.size();
  std::vector<double> h(m - 1), d(m - 1), tangent(m);
  for (std::size_t k = 0; k + 1 < m; ++k) {
    h[k] = pts[k + 1].x - pts[k].x;
    d[k] = (pts[k + 1].y - pts[k].y) / h[k];
  }
  // Harmonic mean of the neighbouring slopes, zero at a local extremum: no overshoot between
  // points of a monotone curve.
  tangent[0] = d[0];
  tangent[m - 1] = d[m - 2];
  for (std::size_t k = 1; k + 1 < m; ++k)
    tangent[k] = d[k - 1] * d[k] > 0 ? 2 * d[k - 1] * d[k] / (d[k - 1] + d[k]) : 0.0;

  CurveTable table;
  table.x_first = pts.front().x;
  table.x_last = pts.back().x;
  table.values.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double x = table.x_first + (table.x_last - table.x_first) * i / (n - 1);
    // Interval: the first knot not below x, minus one, kept inside the knots.
    const auto first_not_below = std::lower_bound(
        pts.begin(), pts.end(), x, [](const CurvePoint& p, double v) { return p.x < v; });
    const std::size_t k = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(
        first_not_below - pts.begin() - 1, 0, static_cast<std::ptrdiff_t>(m) - 2));
    const double t = (x - pts[k].x) / h[k];
    const double t2 = t * t, t3 = t2 * t;
    const double h00 = 2 * t3 - 3 * t2 + 1, h10 = t3 - 2 * t2 + t, h01 = -2 * t3 + 3 * t2,
                 h11 = t3 - t2;
    const double y =
        h00 * pts[k].y + h10 * h[k] * tangent[k] + h01 * pts[k + 1].y + h11 * h[k] * tangent[k + 1];
    table.values[static_cast<std::size_t>(i)] = std::clamp(y, 0.0, 1.0);
  }
  return table;
}

double apply_curve(const CurveTable& table, double x) {
  const std::size_t n = table.values.size();
  const double pos = (x - table.x_first) / (table.x_last - table.x_first) * (n - 1);
  if (!(pos > 0)) return table.values.front();  // also NaN
  if (pos >= n - 1) return table.values.back();
  const auto i = static_cast<std::size_t>(pos);
  const double f = pos - i;
  return table.values[i] + (table.values[i + 1] - table.values[i]) * f;
}

std::vector<double> apply_grade(std::span<const double> rgb, const Preset& p) {
  if (rgb.size() % 3 != 0) throw LookError("Couleurs incomplètes : " + std::to_string(rgb.size()));
  const Grade grade(p);
  std::vector<double> out(rgb.size());
  const std::size_t count = rgb.size() / 3;
  double r[BATCH], g[BATCH], b[BATCH];
  for (std::size_t start = 0; start < count; start += BATCH) {
    const std::size_t n = std::min(BATCH, count - start);
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = rgb[3 * (start + i)];
      g[i] = rgb[3 * (start + i) + 1];
      b[i] = rgb[3 * (start + i) + 2];
    }
    grade_batch(grade, r, g, b, n);
    for (std::size_t i = 0; i < n; ++i) {
      out[3 * (start + i)] = r[i];
      out[3 * (start + i) + 1] = g[i];
      out[3 * (start + i) + 2] = b[i];
    }
  }
  return out;
}

std::vector<double> grade_grid(const Preset& p, int size) {
  if (size < 2 || size > 256) throw LookError("Taille de LUT invalide : " + std::to_string(size));
  const Grade grade(p);
  const std::size_t side = static_cast<std::size_t>(size);
  const std::size_t count = side * side * side;
  const double last = size - 1;
  std::vector<double> out(count * 3);
  double r[BATCH], g[BATCH], b[BATCH];
  for (std::size_t start = 0; start < count; start += BATCH) {
    const std::size_t n = std::min(BATCH, count - start);
    // Entry e holds red index e mod size, green (e div size) mod size, blue e div size^2.
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t e = start + i;
      r[i] = static_cast<double>(e % side) / last;
      g[i] = static_cast<double>(e / side % side) / last;
      b[i] = static_cast<double>(e / (side * side)) / last;
    }
    grade_batch(grade, r, g, b, n);
    for (std::size_t i = 0; i < n; ++i) {
      out[3 * (start + i)] = r[i];
      out[3 * (start + i) + 1] = g[i];
      out[3 * (start + i) + 2] = b[i];
    }
  }
  return out;
}

Preset bake_cube(const std::filesystem::path& xmp_path, const std::filesystem::path& out_path,
                 int size) {
  Preset p = parse_xmp(xmp_path);
  write_cube(out_path, p.name, size, grade_grid(p, size));
  return p;
}

}  // namespace trevane::looks
