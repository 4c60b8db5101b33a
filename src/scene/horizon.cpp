// Horizon estimation on the detection copy. Edges come from the vertical luma gradient, thinned
// along the column so each edge gives one sub-pixel point per column; only points that chain into
// straight runs survive, since texture (foliage, waves, crowds) lines up with any line by chance.
// A Hough vote restricted to near-level lines finds candidates, kept apart by edge polarity
// because a horizon is one boundary (brighter above or darker above along its whole length) while
// clutter mixes both. Each candidate is then judged on its own evidence: how much of the width it
// spans without long breaks, how straight its points lie, whether the two sides differ clearly all
// along, whether the side above is as smooth as a sky, and whether another boundary at a different
// angle competes with it. The angle is the least-squares slope of the supporting points, not the
// Hough bin, so it has sub-degree precision. Last, the near-vertical lines have their say: when
// many of them agree on how the camera was held and the line disagrees, the line is a kerb or a
// fence seen in perspective and nothing is reported.
#include "scene/horizon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "develop/resample.hpp"

namespace trevane::scene {

namespace {

using develop::Image8;
using develop::Plane;

// Hough range: the reportable tilt plus a margin so a line near the limit still has a peak.
constexpr double SEARCH_DEG = HORIZON_MAX_DEG + 2.0;
constexpr double ANGLE_STEP_DEG = 0.25;
// Sobel response on the smoothed 0..255 luma below which a pixel is not an edge: a step of about
// six levels, under JPEG noise in flat sky but above a faint haze line.
constexpr float MIN_GRADIENT = 24.0f;
// An edge pixel counts towards near-level lines only when its own orientation is within about
// 20 degrees of level (|gx| / |gy| <= tan 20).
// |gx| + |gy| from which a pixel counts as texture when judging how busy each side is.
constexpr float TEXTURE_GRADIENT = 48.0f;
constexpr float MAX_EDGE_SLOPE = 0.364f;
// Half-height in pixels of the band around a Hough line whose points feed the fit.
constexpr double BAND_PX = 2.0;
// Points further than this from the fitted line are dropped before the final fit.
constexpr double INLIER_PX = 1.0;
constexpr int MAX_CANDIDATES = 8;
// Largest distance of a point from the chord of a straight run.
constexpr double STRAIGHT_PX = 1.0;

// Acceptance. Coverage and gaps are fractions of the width.
constexpr double MIN_COVERAGE = 0.55;
constexpr double MAX_GAP = 0.25;
constexpr double MAX_RMS_PX = 0.75;
constexpr double MIN_SIDE_CONTRAST = 10.0;  // luma levels between the bands either side
constexpr double MIN_SIDE_CONSISTENCY = 0.8;
// Sky above a horizon is mostly smooth; a busier band means the line runs through a scene.
constexpr double MAX_TEXTURE_ABOVE = 0.35;
// A competing line (same scale of support, an angle differing by more than the fit's precision
// allows) makes the answer ambiguous: boundaries at different heights that disagree are the
// perspective of buildings and roads, or layered terrain, not one horizon.
constexpr double COMPETING_ANGLE_DEG = 0.4;
constexpr double COMPETING_SUPPORT = 0.6;
constexpr double COMPETING_COVERAGE = 0.4;
constexpr double COMPETING_CONSISTENCY = 0.7;
// Verticals: pieces shorter than this share of the height are clutter (bodies, letters); with at
// least VERTICAL_PIECES of them covering VERTICAL_LENGTH heights in all, they are evidence, and a
// horizon whose angle differs from their median by more than VERTICAL_AGREE_DEG is a kerb, a
// fence or a roof line seen in perspective, not the horizon.
constexpr double MIN_VERTICAL = 0.08;
constexpr int VERTICAL_PIECES = 3;
constexpr double VERTICAL_LENGTH = 0.5;
constexpr double VERTICAL_AGREE_DEG = 1.0;
// Verticals that scatter (waves, rocks, foliage, bodies) are no consensus and say nothing.
constexpr double VERTICAL_CONSENSUS = 0.6;
// How far below the horizon a boundary must lie, at both ends, to belong to the ground.
constexpr double BELOW_PX = 3.0;

struct EdgePoint {
  float x, y;
};

struct Edges {
  // [0]: brighter above (the usual sky over ground), [1]: darker above.
  std::array<std::vector<EdgePoint>, 2> points;
  // Per pixel, 1 where the gradient in any direction is an edge: the texture measure.
  std::vector<std::uint8_t> textured;
  int width = 0, height = 0;
};

struct Line {
  double intercept = 0;  // y at x = 0
  double slope = 0;      // dy/dx in image coordinates (y downwards)
  int polarity = 0;
  int support = 0;
  double coverage = 0, max_gap = 0, rms = 0;
  double contrast = 0, consistency = 0;
  double texture_above = 1, texture_below = 0;
  double angle_deg() const { return std::atan(slope) * 180.0 / std::numbers::pi; }
};

Plane luma_of(const Image8& img) {
  Plane out(img.width(), img.height());
  const std::uint8_t* s = img.data();
  float* d = out.data();
  for (std::size_t i = 0; i < out.pixel_count(); ++i, s += 3)
    d[i] = 0.2126f * s[0] + 0.7152f * s[1] + 0.0722f * s[2];
  return out;
}

// Binomial [1 4 6 4 1] / 16 both ways, edges clamped: enough to quiet JPEG blocks and sea ripples
// without moving a boundary.
Plane smoothed(const Plane& in) {
  const int w = in.width(), h = in.height();
  constexpr float k[5] = {1 / 16.f, 4 / 16.f, 6 / 16.f, 4 / 16.f, 1 / 16.f};
  Plane tmp(w, h), out(w, h);
  for (int y = 0; y < h; ++y) {
    const float* s = in.row(y);
    float* d = tmp.row(y);
    auto at = [&](int x) { return s[std::clamp(x, 0, w - 1)]; };
    for (int x : {0, 1, w - 2, w - 1})
      if (x >= 0 && x < w)
        d[x] =
            k[0] * at(x - 2) + k[1] * at(x - 1) + k[2] * s[x] + k[3] * at(x + 1) + k[4] * at(x + 2);
    for (int x = 2; x < w - 2; ++x)
      d[x] = k[0] * s[x - 2] + k[1] * s[x - 1] + k[2] * s[x] + k[3] * s[x + 1] + k[4] * s[x + 2];
  }
  for (int y = 0; y < h; ++y) {
    const float* r[5];
    for (int t = -2; t <= 2; ++t) r[t + 2] = tmp.row(std::clamp(y + t, 0, h - 1));
    float* d = out.row(y);
    for (int x = 0; x < w; ++x)
      d[x] = k[0] * r[0][x] + k[1] * r[1][x] + k[2] * r[2][x] + k[3] * r[3][x] + k[4] * r[4][x];
  }
  return out;
}

// Near-level edge points: Sobel gradient, orientation gate, then thinning along the column (the
// normal direction for a near-level line) with a parabola through the three responses for the
// sub-pixel row.
Edges near_level_edges(const Plane& l) {
  const int w = l.width(), h = l.height();
  Edges e;
  e.width = w;
  e.height = h;
  if (w < 3 || h < 5) return e;
  // Vertical gradient for rows 1..h-2 (positive: brighter below), horizontal beside it.
  Plane gy(w, h, 0.0f), gx(w, h, 0.0f);
  for (int y = 1; y < h - 1; ++y) {
    const float *a = l.row(y - 1), *b = l.row(y), *c = l.row(y + 1);
    float *dy = gy.row(y), *dx = gx.row(y);
    for (int x = 1; x < w - 1; ++x) {
      dy[x] = (c[x - 1] + 2 * c[x] + c[x + 1]) - (a[x - 1] + 2 * a[x] + a[x + 1]);
      dx[x] = (a[x + 1] + 2 * b[x + 1] + c[x + 1]) - (a[x - 1] + 2 * b[x - 1] + c[x - 1]);
    }
  }
  e.textured.assign(static_cast<std::size_t>(w) * h, 0);
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x)
      e.textured[static_cast<std::size_t>(y) * w + x] =
          std::abs(gy.at(x, y)) + std::abs(gx.at(x, y)) >= TEXTURE_GRADIENT;
  for (int y = 2; y < h - 2; ++y) {
    const float *up = gy.row(y - 1), *mid = gy.row(y), *down = gy.row(y + 1), *hx = gx.row(y);
    for (int x = 1; x < w - 1; ++x) {
      const float g = mid[x], m = std::abs(g);
      if (m < MIN_GRADIENT || std::abs(hx[x]) > MAX_EDGE_SLOPE * m) continue;
      // Same-sign responses only: a neighbour of the other polarity is another edge.
      const float mu = g * up[x] > 0 ? std::abs(up[x]) : 0.0f;
      const float md = g * down[x] > 0 ? std::abs(down[x]) : 0.0f;
      if (m < mu || m <= md) continue;
      const float denom = mu - 2 * m + md;
      const float offset = denom < 0 ? 0.5f * (mu - md) / denom : 0.0f;
      e.points[g < 0 ? 0 : 1].push_back({static_cast<float>(x), y + offset});
    }
  }
  return e;
}

// Straight pieces of a chain: split at the point furthest from the chord until every piece lies
// within STRAIGHT_PX of its chord; pieces shorter than min_len columns are dropped.
struct Piece {
  EdgePoint a, b;  // chord ends
};

void keep_straight(const std::vector<EdgePoint>& chain, std::size_t from, std::size_t to,
                   int min_len, std::vector<EdgePoint>& out, std::vector<Piece>* pieces) {
  if (to <= from || chain[to].x - chain[from].x < min_len) return;
  const EdgePoint &a = chain[from], &b = chain[to];
  const double slope = (b.y - a.y) / (b.x - a.x);
  std::size_t worst = from;
  double worst_d = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    const double d = std::abs(chain[i].y - (a.y + slope * (chain[i].x - a.x)));
    if (d > worst_d) worst_d = d, worst = i;
  }
  if (worst_d <= STRAIGHT_PX) {
    if (std::abs(slope) <= std::tan(SEARCH_DEG * std::numbers::pi / 180.0)) {
      out.insert(out.end(), chain.begin() + from, chain.begin() + to + 1);
      if (pieces) pieces->push_back({a, b});
    }
    return;
  }
  keep_straight(chain, from, worst, min_len, out, pieces);
  keep_straight(chain, worst, to, min_len, out, pieces);
}

// Isolated edge points in texture (foliage, waves, crowds) line up with any line by chance; only
// points that belong to a straight run of edge across neighbouring columns are kept. Runs are
// linked column to column (a one-column break is bridged), then cut into straight pieces.
std::vector<EdgePoint> straight_runs(std::vector<EdgePoint> pts, int width,
                                     std::vector<Piece>* pieces = nullptr) {
  std::sort(pts.begin(), pts.end(), [](const EdgePoint& p, const EdgePoint& q) {
    return p.x != q.x ? p.x < q.x : p.y < q.y;
  });
  std::vector<std::size_t> col_start(width + 1, pts.size());
  for (std::size_t i = pts.size(); i-- > 0;) col_start[static_cast<int>(pts[i].x)] = i;
  for (int x = width - 1; x >= 0; --x) col_start[x] = std::min(col_start[x], col_start[x + 1]);

  std::vector<int> next(pts.size(), -1), prev(pts.size(), -1);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const int x = static_cast<int>(pts[i].x);
    for (int back = 1; back <= 2 && prev[i] < 0; ++back) {
      if (x - back < 0) break;
      const double tol = back == 1 ? 1.0 : 1.5;
      int best = -1;
      double best_d = tol;
      for (std::size_t j = col_start[x - back]; j < col_start[x - back + 1]; ++j) {
        const double d = std::abs(pts[j].y - pts[i].y);
        if (next[j] < 0 && d <= best_d) best = static_cast<int>(j), best_d = d;
      }
      if (best >= 0) next[best] = static_cast<int>(i), prev[i] = best;
    }
  }
  const int min_len = std::max(12, width / 50);
  std::vector<EdgePoint> out, chain;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (prev[i] >= 0) continue;
    chain.clear();
    for (int j = static_cast<int>(i); j >= 0; j = next[j]) chain.push_back(pts[j]);
    if (chain.size() >= 2) keep_straight(chain, 0, chain.size() - 1, min_len, out, pieces);
  }
  return out;
}

struct HoughPeak {
  int polarity, angle_bin, intercept_bin;
  float votes;
};

// Lines parametrised by angle and by their row at the centre column, so every angle bin shares
// the same intercept range. Each point votes once per angle; peaks are read on a 3-row sum so a
// line falling between two rows is not split.
std::vector<HoughPeak> hough_peaks(const Edges& e) {
  const int n_angles = static_cast<int>(std::lround(2 * SEARCH_DEG / ANGLE_STEP_DEG)) + 1;
  const double cx = (e.width - 1) / 2.0;
  const double reach = std::tan(SEARCH_DEG * std::numbers::pi / 180.0) * e.width / 2.0;
  const int lo = static_cast<int>(std::floor(-reach)) - 1;
  const int n_rows = e.height + 2 * (static_cast<int>(std::ceil(reach)) + 2);
  std::vector<float> tans(n_angles);
  for (int a = 0; a < n_angles; ++a)
    tans[a] = std::tan((-SEARCH_DEG + a * ANGLE_STEP_DEG) * std::numbers::pi / 180.0);

  std::vector<HoughPeak> peaks;
  std::vector<float> acc(static_cast<std::size_t>(n_angles) * n_rows);
  for (int p = 0; p < 2; ++p) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (const EdgePoint& pt : e.points[p]) {
      // Offsetting by -lo + 0.5 makes the truncation below a rounding onto a non-negative index.
      const float base = pt.y - static_cast<float>(lo) + 0.5f, dx = pt.x - static_cast<float>(cx);
      float* column = acc.data();
      for (int a = 0; a < n_angles; ++a, column += n_rows) {
        const int r = static_cast<int>(base - dx * tans[a]);
        if (r >= 0 && r < n_rows) column[r] += 1.0f;
      }
    }
    std::vector<float> band(acc.size(), 0.0f);
    for (int a = 0; a < n_angles; ++a)
      for (int r = 1; r < n_rows - 1; ++r) {
        const float* c = &acc[static_cast<std::size_t>(a) * n_rows + r];
        band[static_cast<std::size_t>(a) * n_rows + r] = c[-1] + c[0] + c[1];
      }
    // Local maxima over +-1 degree and +-4 rows, strongest first.
    const int da = static_cast<int>(std::lround(1.0 / ANGLE_STEP_DEG)), dr = 4;
    const float floor_votes = 0.2f * e.width;
    for (int a = 0; a < n_angles; ++a)
      for (int r = 0; r < n_rows; ++r) {
        const float v = band[static_cast<std::size_t>(a) * n_rows + r];
        if (v < floor_votes) continue;
        bool is_max = true;
        for (int qa = std::max(0, a - da); is_max && qa <= std::min(n_angles - 1, a + da); ++qa)
          for (int qr = std::max(0, r - dr); qr <= std::min(n_rows - 1, r + dr); ++qr) {
            const float q = band[static_cast<std::size_t>(qa) * n_rows + qr];
            // Ties go to the first bin so a plateau yields one peak.
            if (q > v || (q == v && (qa < a || (qa == a && qr < r)))) {
              is_max = false;
              break;
            }
          }
        if (is_max) peaks.push_back({p, a, r + lo, v});
      }
  }
  std::sort(peaks.begin(), peaks.end(),
            [](const HoughPeak& x, const HoughPeak& y) { return x.votes > y.votes; });
  if (peaks.size() > MAX_CANDIDATES) peaks.resize(MAX_CANDIDATES);
  return peaks;
}

// Least-squares y = a + b x over the points, in place.
bool fit(const std::vector<EdgePoint>& pts, double& a, double& b) {
  if (pts.size() < 2) return false;
  double sx = 0, sy = 0;
  for (const auto& p : pts) sx += p.x, sy += p.y;
  const double n = static_cast<double>(pts.size()), mx = sx / n, my = sy / n;
  double sxx = 0, sxy = 0;
  for (const auto& p : pts) sxx += (p.x - mx) * (p.x - mx), sxy += (p.x - mx) * (p.y - my);
  if (sxx <= 0) return false;
  b = sxy / sxx;
  a = my - b * mx;
  return true;
}

// Mean luma of the rows [from, to) of column x that lie inside the picture.
bool column_mean(const Plane& l, int x, double from, double to, double& mean) {
  const int r0 = std::max(0, static_cast<int>(std::ceil(from)));
  const int r1 = std::min(l.height(), static_cast<int>(std::ceil(to)));
  if (r1 - r0 < 3) return false;
  double s = 0;
  for (int r = r0; r < r1; ++r) s += l.at(x, r);
  mean = s / (r1 - r0);
  return true;
}

// How clearly the two sides of the line differ: the median luma step between bands above and
// below over the stretches of the width where the line has support (an occluder such as a boat or
// a palm breaks the line but is not a reason to doubt it), and the share of those stretches whose
// step has the line's sign and a clear size.
void side_contrast(const Plane& l, const std::vector<char>& covered, Line& line) {
  constexpr int STRETCHES = 16;
  constexpr double NEAR = 3, FAR = 12;
  const double sign = line.polarity == 0 ? 1.0 : -1.0;
  std::vector<double> steps;
  for (int s = 0; s < STRETCHES; ++s) {
    const int x0 = s * l.width() / STRETCHES, x1 = (s + 1) * l.width() / STRETCHES;
    double above = 0, below = 0;
    int n = 0, supported = 0;
    for (int x = x0; x < x1; ++x) {
      supported += covered[x];
      const double y = line.intercept + line.slope * x;
      double ma, mb;
      if (!column_mean(l, x, y - FAR, y - NEAR, ma) || !column_mean(l, x, y + NEAR, y + FAR, mb))
        continue;
      above += ma, below += mb, ++n;
    }
    if (n > 0 && supported * 4 >= x1 - x0) steps.push_back(sign * (above - below) / n);
  }
  if (steps.empty()) return;
  const auto agree =
      std::count_if(steps.begin(), steps.end(), [](double s) { return s > MIN_SIDE_CONTRAST / 2; });
  line.consistency = static_cast<double>(agree) / static_cast<double>(steps.size());
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  line.contrast = steps[steps.size() / 2];
}

// Share of textured pixels in the bands from NEAR to the given depth either side of the line: sky
// above a horizon is smooth, while the same edge density above and below means the line runs
// through a busy scene (buildings, crowds, foliage).
void side_texture(const Edges& e, Line& line) {
  constexpr double NEAR = 4;
  const double depth = std::max(12.0, 0.12 * e.height);
  std::array<double, 2> hits{}, counts{};
  for (int x = 0; x < e.width; x += 2) {
    const double y = line.intercept + line.slope * x;
    for (int side = 0; side < 2; ++side) {
      const double from = side == 0 ? y - depth : y + NEAR, to = side == 0 ? y - NEAR : y + depth;
      const int r0 = std::max(0, static_cast<int>(std::ceil(from)));
      const int r1 = std::min(e.height, static_cast<int>(std::ceil(to)));
      for (int r = r0; r < r1; ++r) {
        hits[side] += e.textured[static_cast<std::size_t>(r) * e.width + x];
        counts[side] += 1;
      }
    }
  }
  line.texture_above = counts[0] > 0 ? hits[0] / counts[0] : 1.0;
  line.texture_below = counts[1] > 0 ? hits[1] / counts[1] : 0.0;
}

// Fits a Hough candidate to its points and measures it.
Line measure(const Edges& e, const Plane& l, const HoughPeak& peak) {
  Line line;
  line.polarity = peak.polarity;
  const double cx = (e.width - 1) / 2.0;
  double b = std::tan((-SEARCH_DEG + peak.angle_bin * ANGLE_STEP_DEG) * std::numbers::pi / 180.0);
  double a = peak.intercept_bin - b * cx;
  std::vector<EdgePoint> pts;
  for (double band : {BAND_PX, INLIER_PX, INLIER_PX}) {
    pts.clear();
    for (const EdgePoint& p : e.points[peak.polarity])
      if (std::abs(p.y - (a + b * p.x)) <= band) pts.push_back(p);
    if (!fit(pts, a, b)) return line;
  }
  line.intercept = a;
  line.slope = b;
  line.support = static_cast<int>(pts.size());

  std::vector<char> covered(e.width, 0);
  double ss = 0;
  for (const auto& p : pts) {
    covered[static_cast<int>(p.x)] = 1;
    const double r = p.y - (a + b * p.x);
    ss += r * r;
  }
  line.rms = std::sqrt(ss / static_cast<double>(pts.size()));
  int n = 0, gap = 0, worst = 0;
  for (char c : covered) {
    if (c) {
      ++n;
      gap = 0;
    } else {
      worst = std::max(worst, ++gap);
    }
  }
  line.coverage = static_cast<double>(n) / e.width;
  line.max_gap = static_cast<double>(worst) / e.width;
  side_contrast(l, covered, line);
  side_texture(e, line);
  return line;
}

bool is_horizon(const Line& line) {
  return line.texture_above <= MAX_TEXTURE_ABOVE && std::abs(line.angle_deg()) <= HORIZON_MAX_DEG &&
         line.coverage >= MIN_COVERAGE && line.max_gap <= MAX_GAP && line.rms <= MAX_RMS_PX &&
         line.contrast >= MIN_SIDE_CONTRAST && line.consistency >= MIN_SIDE_CONSISTENCY;
}

// A line that would make the answer ambiguous: long, straight and a real boundary, though it
// may fall short of a horizon.
bool is_competitor(const Line& line) {
  return line.coverage >= COMPETING_COVERAGE && line.max_gap <= 2 * MAX_GAP &&
         line.rms <= MAX_RMS_PX && line.contrast >= MIN_SIDE_CONTRAST &&
         line.consistency >= COMPETING_CONSISTENCY;
}

// Near-vertical lines (poles, door frames, building edges) as evidence about the tilt: the same
// edge, thinning and straight-run steps on the transposed picture, each straight piece voting
// with its length for the turn that would make it vertical. Perspective makes verticals converge,
// so one piece says little; the length-weighted median of many says how the camera was held.
struct Verticals {
  int pieces = 0;
  double length = 0;      // summed piece length as a fraction of the picture's height
  double median_deg = 0;  // the turn (horizon_deg convention) that makes them vertical
  double consensus = 0;   // share of the length within VERTICAL_AGREE_DEG of the median
};

Plane transposed(const Plane& l) {
  Plane t(l.height(), l.width());
  for (int y = 0; y < l.height(); ++y)
    for (int x = 0; x < l.width(); ++x) t.at(y, x) = l.at(x, y);
  return t;
}

Verticals verticals_of(const Plane& l) {
  Verticals v;
  const Plane t = transposed(l);
  Edges e = near_level_edges(t);
  std::vector<std::pair<double, double>> votes;  // angle, length
  for (auto& pts : e.points) {
    std::vector<Piece> pieces;
    straight_runs(std::move(pts), e.width, &pieces);
    for (const Piece& p : pieces) {
      const double len = std::hypot(p.b.x - p.a.x, p.b.y - p.a.y);
      if (len < MIN_VERTICAL * l.height()) continue;
      // In the transposed picture x runs down the photo and y across it: the chord's slope is
      // dx/dy of the photo; a line whose top leans right (dx/dy < 0) is levelled by a
      // counter-clockwise turn, the positive direction.
      votes.push_back({-std::atan((p.b.y - p.a.y) / (p.b.x - p.a.x)) * 180.0 / std::numbers::pi,
                       len / l.height()});
    }
  }
  if (votes.empty()) return v;
  std::sort(votes.begin(), votes.end());
  for (const auto& [a, len] : votes) v.length += len;
  double half = 0;
  for (const auto& [a, len] : votes) {
    half += len;
    if (half >= v.length / 2) {
      v.median_deg = a;
      break;
    }
  }
  double near = 0;
  for (const auto& [a, len] : votes)
    if (std::abs(a - v.median_deg) <= VERTICAL_AGREE_DEG) near += len;
  v.consensus = near / v.length;
  v.pieces = static_cast<int>(votes.size());
  return v;
}

// Every measured candidate is kept beside the decision so a wrong answer can be traced to a rule.
struct Analysis {
  std::vector<Line> candidates;
  int chosen = -1;
  std::optional<double> angle;
};

Analysis analyse(const Image8& small) {
  Analysis out;
  if (small.width() < 16 || small.height() < 16) return out;
  const Plane l = smoothed(luma_of(small));
  Edges e = near_level_edges(l);
  for (auto& pts : e.points) pts = straight_runs(std::move(pts), e.width);
  for (const HoughPeak& p : hough_peaks(e)) out.candidates.push_back(measure(e, l, p));

  for (std::size_t i = 0; i < out.candidates.size(); ++i) {
    const Line& c = out.candidates[i];
    if (!is_horizon(c)) continue;
    if (out.chosen < 0 || c.support > out.candidates[out.chosen].support)
      out.chosen = static_cast<int>(i);
  }
  if (out.chosen < 0) return out;
  const Line& best = out.candidates[out.chosen];
  const double right = e.width - 1;
  for (const Line& c : out.candidates) {
    if (&c == &best || c.support == 0) continue;
    // Below the horizon across the whole width, a boundary at another angle is the ground's own
    // (a shoreline, a field, a road seen at an angle): it says nothing against the horizon.
    if (c.intercept > best.intercept + BELOW_PX &&
        c.intercept + c.slope * right > best.intercept + best.slope * right + BELOW_PX)
      continue;
    if (std::abs(c.angle_deg() - best.angle_deg()) > COMPETING_ANGLE_DEG &&
        c.support >= COMPETING_SUPPORT * best.support && is_competitor(c))
      return out;
  }
  // Image slope dy/dx > 0 is a line falling to the right on screen: a counter-clockwise turn
  // levels it, which is the positive direction.
  const Verticals v = verticals_of(l);
  if (v.pieces >= VERTICAL_PIECES && v.length >= VERTICAL_LENGTH &&
      v.consensus >= VERTICAL_CONSENSUS &&
      std::abs(v.median_deg - best.angle_deg()) > VERTICAL_AGREE_DEG)
    return out;  // the verticals say the camera was held otherwise: no positive evidence
  out.angle = best.angle_deg();
  return out;
}

}  // namespace

std::optional<double> estimate_horizon_deg(const develop::Image8& small) {
  return analyse(small).angle;
}

std::optional<double> estimate_horizon_deg(const develop::Image& img) {
  return estimate_horizon_deg(
      develop::fit_within(develop::quantise(img), 800, develop::Filter::triangle));
}

}  // namespace trevane::scene
