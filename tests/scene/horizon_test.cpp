#include "scene/horizon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "develop/image.hpp"
#include "develop/image_io.hpp"
#include "develop/resample.hpp"
#include "scene/straighten.hpp"
#include "support/fixtures.hpp"

namespace trevane::scene {
namespace {

using develop::Image;
using develop::Image8;

constexpr double PI = std::numbers::pi;

// Small deterministic noise so the tests do not depend on the standard library's engines.
struct Noise {
  std::uint32_t state;
  double next() {  // uniform in [-1, 1)
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / static_cast<double>(1u << 23) - 1.0;
  }
};

std::uint8_t to8(double v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0) + 0.5);
}

// Bright blue sky over a darker rippled sea. The horizon passes through the centre and RISES TO
// THE RIGHT on screen by `rise_deg` (image rows grow downwards, so its row shrinks as x grows).
// The boundary is anti-aliased by the pixel's covered fraction, as a camera would render it.
Image8 sea_horizon(int w, int h, double rise_deg, unsigned seed = 7) {
  Image8 img(w, h);
  Noise n{seed};
  const double t = std::tan(rise_deg * PI / 180.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double line = h * 0.45 - (x - w / 2.0) * t;
      const double sea = std::clamp(y + 0.5 - line, 0.0, 1.0);  // share of the pixel below
      const double ripple = 10 * std::sin(x * 0.21 + y * 0.9) * std::sin(y * 0.37);
      const double sky_v = 200 - 0.1 * y, sea_v = 95 + ripple;
      const double noise = 5 * n.next();
      img.at(x, y, 0) = to8((1 - sea) * (sky_v - 50) + sea * (sea_v - 60) + noise);
      img.at(x, y, 1) = to8((1 - sea) * (sky_v - 15) + sea * (sea_v - 10) + noise);
      img.at(x, y, 2) = to8((1 - sea) * sky_v + sea * (sea_v + 20) + noise);
    }
  return img;
}

// The sea horizon above a beach: sand below a shoreline that crosses the frame at `shore_deg`,
// lower than the horizon everywhere.
Image8 beach(int w, int h, double rise_deg, double shore_deg) {
  Image8 img = sea_horizon(w, h, rise_deg);
  Noise n{11};
  const double t = std::tan(shore_deg * PI / 180.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double line = h * 0.72 - (x - w / 2.0) * t;
      const double sand = std::clamp(y + 0.5 - line, 0.0, 1.0);
      const double grain = 4 * n.next();
      const double sand_v[3] = {215 + grain, 195 + grain, 160 + grain};
      for (int c = 0; c < 3; ++c)
        img.at(x, y, c) = to8((1 - sand) * img.at(x, y, c) + sand * sand_v[c]);
    }
  return img;
}

// A busy grey scene crossed by many long straight stripes at random slants, some nearly level:
// the kind of picture (roads, kerbs, railings, bodies) that must not be "straightened".
Image8 slanted_stripes(int w, int h, unsigned seed) {
  Noise n{seed};
  std::vector<double> lum(static_cast<std::size_t>(w) * h, 128.0);
  for (int s = 0; s < 40; ++s) {
    const double angle = 25.0 * n.next() * PI / 180.0;
    const double y0 = h * (0.5 + 0.6 * n.next()), width = 3 + 6 * (n.next() + 1);
    const double delta = 70 * n.next();
    const double cs = std::cos(angle), sn = std::sin(angle);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double d = (y - y0) * cs - (x - w / 2.0) * sn;  // distance across the stripe
        if (std::abs(d) < width / 2) lum[static_cast<std::size_t>(y) * w + x] += delta;
      }
  }
  Image8 img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint8_t v = to8(lum[static_cast<std::size_t>(y) * w + x] + 6 * n.next());
      img.at(x, y, 0) = img.at(x, y, 1) = img.at(x, y, 2) = v;
    }
  return img;
}

TEST(Horizon, TiltedSeaHorizonGivesTheLevellingTurnWithItsSign) {
  // A horizon rising to the right needs a clockwise turn to level it: a negative answer.
  for (double rise : {-4.0, -1.0, 2.5, 5.5}) {
    const auto angle = estimate_horizon_deg(sea_horizon(800, 533, rise));
    ASSERT_TRUE(angle.has_value()) << "rise " << rise;
    EXPECT_NEAR(*angle, -rise, 0.2) << "rise " << rise;
  }
}

TEST(Horizon, AShorelineBelowAtAnotherAngleDoesNotHideTheHorizon) {
  // Seen from the beach, the waterline runs at an angle to the horizon; it belongs to the ground.
  for (auto [rise, shore] : {std::pair{-2.0, 3.0}, std::pair{1.5, -3.5}, std::pair{0.0, 4.0}}) {
    const auto angle = estimate_horizon_deg(beach(800, 533, rise, shore));
    ASSERT_TRUE(angle.has_value()) << "rise " << rise << ", shore " << shore;
    EXPECT_NEAR(*angle, -rise, 0.2) << "rise " << rise << ", shore " << shore;
  }
}

TEST(Horizon, LevelHorizonStaysLevelInEveryFrameShape) {
  for (auto [w, h] : {std::pair{800, 533}, std::pair{533, 800}, std::pair{320, 240}}) {
    const auto angle = estimate_horizon_deg(sea_horizon(w, h, 0.0));
    if (angle) {
      EXPECT_LT(std::abs(*angle), 0.1) << w << "x" << h;
    }
  }
}

TEST(Horizon, FloatOverloadReducesTheFullImageFirst) {
  // 2400 px wide: the estimate must come from the 800 px copy, with the same sign convention.
  const Image full = develop::to_float(sea_horizon(2400, 1600, 3.0));
  const auto angle = estimate_horizon_deg(full);
  ASSERT_TRUE(angle.has_value());
  EXPECT_NEAR(*angle, -3.0, 0.2);
}

TEST(Horizon, SteeperThanTheLimitIsNotAHorizon) {
  EXPECT_FALSE(estimate_horizon_deg(sea_horizon(800, 533, 14.0)).has_value());
}

TEST(Horizon, PicturesWithoutAHorizonGiveNothing) {
  EXPECT_FALSE(estimate_horizon_deg(Image8(800, 533, 120)).has_value()) << "uniform";
  EXPECT_FALSE(estimate_horizon_deg(Image8(0, 0)).has_value()) << "empty";
  EXPECT_FALSE(estimate_horizon_deg(sea_horizon(12, 9, 2.0)).has_value()) << "tiny";
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u})
    EXPECT_FALSE(estimate_horizon_deg(slanted_stripes(800, 533, seed)).has_value())
        << "stripes, seed " << seed;
}

// A street: smooth sky above a long fence or kerb line that runs at `line_deg` across the whole
// width (rising to the right), dark ground below, and six poles standing at `poles_deg` from the
// vertical (top leaning right for a positive value) from the sky down into the ground.
Image8 street(int w, int h, double line_deg, double poles_deg, unsigned seed = 3) {
  Image8 img(w, h);
  Noise n{seed};
  const double t = std::tan(line_deg * PI / 180.0), lean = std::tan(poles_deg * PI / 180.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double line = h * 0.55 - (x - w / 2.0) * t;
      const double ground = std::clamp(y + 0.5 - line, 0.0, 1.0);
      double v = (1 - ground) * (205 - 0.05 * y) + ground * (85 + 6 * n.next());
      for (int p = 0; p < 6; ++p) {
        // The pole's centre column at this row: upright poles lean by `lean` about mid-height.
        const double cx = w * (0.1 + 0.16 * p) + (h / 2.0 - y) * lean;
        if (y > h * 0.12 && y < h * 0.85 && std::abs(x + 0.5 - cx) < 4) v = 40;
      }
      for (int c = 0; c < 3; ++c) img.at(x, y, c) = to8(v + 3 * n.next());
    }
  return img;
}

TEST(HorizonEstimate, ALevelStreetWithStrongVerticalsIsNotTurned) {
  // The fence line leans by 2.5 degrees in perspective; the poles stand upright: the camera was
  // level, and turning the photo would make every pole lean.
  EXPECT_FALSE(estimate_horizon_deg(street(800, 533, 2.5, 0.0)).has_value());
  EXPECT_FALSE(estimate_horizon_deg(street(800, 533, -3.0, 0.0)).has_value());
}

TEST(HorizonEstimate, ATiltedHorizonWithTiltedVerticalsIsTurned) {
  // The camera held 2.5 degrees clockwise: the line falls to the right and the poles' tops lean
  // right by as much; both agree, and a counter-clockwise turn of 2.5 degrees levels the photo.
  for (const double tilt : {2.5, -1.5}) {
    const auto angle = estimate_horizon_deg(street(800, 533, -tilt, tilt));
    ASSERT_TRUE(angle.has_value()) << tilt;
    EXPECT_NEAR(*angle, tilt, 0.2) << tilt;
  }
  // The same street with no verticals at all: the line alone is evidence enough.
  EXPECT_TRUE(estimate_horizon_deg(sea_horizon(800, 533, -2.0)).has_value());
}

// Fixture photos as the pipeline sees them: the 800 px triangle-reduced 8-bit copy.
std::optional<double> estimate_file(const std::filesystem::path& path) {
  const auto loaded = develop::load_flat(path);
  return estimate_horizon_deg(
      develop::fit_within(develop::quantise(loaded.image), 800, develop::Filter::triangle));
}

// Hand-measured tilts (right side higher positive) as horizon_deg, which has the opposite sign:
// from the file name, the fixtures' notes for two level files, the labels of the aerial frames.
// Other files are level by eye and absent from the map.
std::map<std::string, double> expected_horizons(const std::filesystem::path& dir) {
  std::map<std::string, double> out = {{"exs_nokia83_harbour_sea_level.jpg", -0.1},
                                       {"pp_beach_colorfilter_level.jpg", -0.3}};
  const std::regex tilt(R"(_tilt([+-][0-9.]+)\.)");
  for (const auto& entry : std::filesystem::directory_iterator(dir / "horizon")) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    std::smatch m;
    if (std::regex_search(name, m, tilt)) out[name] = -std::stod(m[1].str());
  }
  std::ifstream labels(dir / "horizon" / "uav_labelled" / "labels.csv");
  std::string line;
  std::getline(labels, line);  // header
  while (std::getline(labels, line)) {
    std::stringstream fields(line);
    std::string name, slope, offset, roll;
    if (std::getline(fields, name, ',') && std::getline(fields, slope, ',') &&
        std::getline(fields, offset, ',') && std::getline(fields, roll, ','))
      out["uav_labelled/" + name] = -std::stod(roll);
  }
  return out;
}

TEST(HorizonFixtures, NeverAWrongAngleAndClearSeaHorizonsFound) {
  TREVANE_REQUIRE_FIXTURES(dir);
  const auto measured = expected_horizons(dir);
  // Sea horizons spanning the frame with open sky above: these must be found.
  const std::set<std::string> clear = {"pp_beach_colorfilter_level.jpg",
                                       "pp_beach_sand_tilt+0.6.jpg"};
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "horizon"))
    if (entry.is_regular_file() && entry.path().extension() == ".jpg")
      names.push_back(std::filesystem::relative(entry.path(), dir / "horizon").string());
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    const auto angle = estimate_file(dir / "horizon" / name);
    if (clear.contains(name)) {
      EXPECT_TRUE(angle.has_value()) << name;
    }
    if (!angle) continue;
    const auto it = measured.find(name);
    if (it == measured.end()) {
      EXPECT_LT(std::abs(*angle), 0.3) << name << " is level by eye";
    } else if (std::abs(it->second) > HORIZON_MAX_DEG) {
      ADD_FAILURE() << name << ": a " << it->second << " degree roll reported as " << *angle;
    } else {
      EXPECT_NEAR(*angle, it->second, 0.5) << name;
    }
  }
}

TEST(HorizonFixtures, ClearHorizonsTurnedByKnownAnglesAreMeasured) {
  TREVANE_REQUIRE_FIXTURES(dir);
  const auto measured = expected_horizons(dir);
  for (const std::string name : {"pp_beach_colorfilter_level.jpg", "pp_beach_sand_tilt+0.6.jpg"}) {
    const Image photo = develop::load_flat(dir / "horizon" / name).image;
    for (const double turn : {-2.5, -1.5, 1.5, 2.5}) {
      const auto angle = estimate_horizon_deg(develop::fit_within(
          develop::quantise(rotate_level(photo, turn)), 800, develop::Filter::triangle));
      ASSERT_TRUE(angle.has_value()) << name << " turned by " << turn;
      EXPECT_NEAR(*angle, measured.at(name) - turn, 0.5) << name << " turned by " << turn;
    }
  }
}

TEST(HorizonFixtures, RacePhotosAreNotStraightened) {
  TREVANE_REQUIRE_FIXTURES(dir);
  int photos = 0, quiet = 0;
  std::ostringstream turned;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "race")) {
    const auto angle = estimate_file(entry.path());
    ++photos;
    if (!angle || std::abs(*angle) < 0.3)
      ++quiet;
    else
      turned << " " << entry.path().filename().string() << " (" << *angle << ")";
  }
  ASSERT_GT(photos, 0);
  EXPECT_GE(quiet, 0.95 * photos) << "would be turned:" << turned.str();
}

}  // namespace
}  // namespace trevane::scene
