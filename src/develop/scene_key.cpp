// Scene key from the histogram's shape. The figures below were set on the fixtures' snow, beach,
// overcast and night photos against the race photos, which must all stay "normal": a daylight
// race photo has its median two to four stops under its highlights and about halfway between
// its shadows and highlights on a log scale.
#include "develop/scene_key.hpp"

#include <algorithm>
#include <cmath>

#include "develop/colour.hpp"
#include "develop/numbers.hpp"
#include "develop/sigmoid.hpp"

namespace trevane::develop {

namespace {

constexpr int GRID = 256;
// A value at or above this in the encoding is taken as clipped: what lies beyond it is unknown.
constexpr float CLIPPED = 0.996f;
// Where the average metering puts the highlights of a normal scene: the engines' target median
// 0.132 (linear, after the chain) with the 99th percentile near 0.8.
constexpr double NORMAL_TOP_GAP_EV = 2.6;

struct Samples {
  std::vector<float> lum;      // linear luma of every sample
  std::vector<float> sat;      // (max - min) / max of the encoded channels
  std::vector<float> subject;  // linear luma of the samples inside the people's boxes
  std::size_t clipped = 0;
};

// The engines' decoding sampled finely enough for statistics (a step of 1/4096 moves a value
// by under 0.1 %), so the 65,000 samples take no power each.
float decoded(float v) {
  static const std::vector<float> table = [] {
    std::vector<float> t(4097);
    for (int i = 0; i <= 4096; ++i) t[i] = bt709_to_linear(static_cast<float>(i) / 4096.0f);
    return t;
  }();
  return table[static_cast<std::size_t>(v * 4096.0f + 0.5f)];
}

bool inside_any(const std::vector<Box>& boxes, double fx, double fy) {
  for (const Box& b : boxes)
    if (fx >= b.x && fx < b.x + b.w && fy >= b.y && fy < b.y + b.h) return true;
  return false;
}

Samples sample(const Image& img, const std::vector<Box>& people) {
  Samples s;
  const int W = img.width(), H = img.height();
  const int sx = std::max(1, W / GRID), sy = std::max(1, H / GRID);
  for (int y = 0; y < H; y += sy) {
    const float* row = img.row(y);
    for (int x = 0; x < W; x += sx) {
      const float* px = row + 3 * x;
      const float r = std::clamp(px[0], 0.0f, 1.0f), g = std::clamp(px[1], 0.0f, 1.0f),
                  b = std::clamp(px[2], 0.0f, 1.0f);
      const float mx = std::max({r, g, b});
      if (mx >= CLIPPED) ++s.clipped;
      const float lum = luma_of(decoded(r), decoded(g), decoded(b));
      s.lum.push_back(lum);
      const float mn = std::min({r, g, b});
      s.sat.push_back(mx > 0.02f ? (mx - mn) / mx : 0.0f);
      if (!people.empty() && inside_any(people, (x + 0.5) / W, (y + 0.5) / H))
        s.subject.push_back(lum);
    }
  }
  return s;
}

// How high-key the shape is, 0 to 1: the median near the top of a wide range or close under
// the highlights, with much of the frame bright and near-neutral. A flat grey day has a narrow
// range and stays normal, so it is still lifted. Clipping hides the true highlights: a clipped
// photo whose median still sits well under the clip is an over-exposed normal scene, not a
// bright one, and loses the verdict; one whose median reaches the clip keeps it, and so does one
// whose median sits at the very top of a wide range (a bright beach with its shadows deep under
// the palms): an over-exposed ordinary scene has its median in the middle of what is left.
double high_key_score(const KeyEstimate& k) {
  const double wide = smoothstep((k.range_ev - 2.5) / 1.0);
  const double near_top = smoothstep((k.position - 0.76) / 0.12);
  const double close_under = smoothstep((2.3 - k.peak_gap_ev) / 0.8);
  // Bright neutral area is the surest sign (snow, sand, white walls). A median at the very top of
  // a wide range needs less of it: under a colour filter or a tinted light the sand and the sea
  // are bright but not grey, and the frame's shape alone already says it is a bright scene.
  const double top_of_range = wide * smoothstep((k.position - 0.8) / 0.08);
  const double bright = smoothstep((k.bright_share + 0.15 * top_of_range - 0.15) / 0.25);
  const double over_exposed = smoothstep((k.clipped_share - 0.03) / 0.08) *
                              smoothstep((k.top_gap_ev - 0.9) / 0.5) *
                              (1.0 - smoothstep((k.position - 0.8) / 0.08));
  return wide * std::max(near_top, close_under) * bright * (1.0 - over_exposed);
}

// How low-key, 0 to 1: the median far under the highlights (small lights or a lit subject in a
// dark frame). People darker than the frame are a backlit subject, which is lifted as usual.
double low_key_score(const KeyEstimate& k) {
  const double far_under = smoothstep((k.top_gap_ev - 3.5) / 1.0);
  const double lit_people = 1.0 - smoothstep((k.subject_gap_ev - 0.5) / 1.0);
  return far_under * lit_people;
}

}  // namespace

std::string_view key_name(SceneKey key) {
  switch (key) {
    case SceneKey::low:
      return "low";
    case SceneKey::high:
      return "high";
    default:
      return "normal";
  }
}

KeyEstimate estimate_scene_key(const Image& img, const std::vector<Box>& people) {
  KeyEstimate k;
  if (img.empty()) return k;
  const Samples s = sample(img, people);
  const std::vector<double> qs{2.0, 50.0, 99.0, 99.5};
  const std::vector<double> p = percentiles(s.lum, qs);
  const double lo = std::max(p[0], 1e-4), med = std::max(p[1], 1e-4), hi = std::max(p[2], 1e-4);
  k.range_ev = std::log2(hi / lo);
  k.top_gap_ev = std::log2(hi / med);
  k.peak_gap_ev = std::log2(std::max(p[3], 1e-4) / med);
  k.position = k.range_ev > 1e-6 ? std::log2(med / lo) / k.range_ev : 0.5;
  const double bright_floor = hi * std::pow(2.0, -1.5);
  std::size_t bright = 0;
  for (std::size_t i = 0; i < s.lum.size(); ++i)
    bright += (s.lum[i] >= bright_floor && s.sat[i] < 0.3f) ? 1 : 0;
  const double n = static_cast<double>(s.lum.size());
  k.bright_share = static_cast<double>(bright) / n;
  k.clipped_share = static_cast<double>(s.clipped) / n;
  if (s.subject.size() >= 50) k.subject_gap_ev = std::log2(med / std::max(median(s.subject), 1e-4));

  // Both ends meter towards the highlights: the median goes where they put it when they sit
  // NORMAL_TOP_GAP_EV above it, as far as the scores allow.
  const double high = high_key_score(k), low = low_key_score(k);
  // A photo more than a fifth clipped is blown whatever its scene: half the high key at most.
  const double blown = 1.0 - 0.5 * smoothstep((k.clipped_share - 0.2) / 0.4);
  k.shift_ev = high * blown * std::clamp(NORMAL_TOP_GAP_EV - k.peak_gap_ev, 0.0, 2.5) -
               low * std::clamp(k.top_gap_ev - NORMAL_TOP_GAP_EV, 0.0, 2.5);
  if (k.shift_ev > 0.25) k.key = SceneKey::high;
  if (k.shift_ev < -0.25) k.key = SceneKey::low;
  return k;
}

double keyed_level(double level, double key_ev, double ceiling) {
  if (key_ev == 0.0) return level;
  const double lin =
      bt709_to_linear(static_cast<float>(std::clamp(level, 0.0, 1.0))) * std::pow(2.0, key_ev);
  const double encoded = lin < 0.018 ? 4.5 * lin : 1.099 * std::pow(lin, 0.45) - 0.099;
  return std::min(encoded, std::max(ceiling, level));
}

double camera_median_hold(double key_ev, double clipped_share) {
  if (!(key_ev > 0.0)) return 0.0;
  return smoothstep(key_ev / 0.45) * (1.0 - smoothstep((clipped_share - 0.02) / 0.1));
}

}  // namespace trevane::develop
