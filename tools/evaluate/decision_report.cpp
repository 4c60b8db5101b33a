// The three decisions the agent takes alone, measured over many photos: holding a blurred runner
// back (a confusion table over sharp photos and made-up blurred copies of them), levelling
// (which photos get turned, and how close the horizon fixtures come to their measured tilt) and
// cropping (output sizes, how close a main runner's joints come to an edge, whether every main
// runner's torso, where the bib is, stays in the frame). A decision is judged on the table, never
// on one photo.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "develop/image_io.hpp"
#include "develop/options.hpp"
#include "framing/framing.hpp"
#include "report.hpp"
#include "scene/crop.hpp"
#include "scene/quality.hpp"
#include "scene/scene.hpp"
#include "scene/straighten.hpp"

namespace trevane::evaluate {

namespace {

namespace fs = std::filesystem;
using develop::Image;
using develop::Plane;

constexpr double DEFAULT_THRESHOLD = 1.2;  // blur_threshold's default
constexpr double MAX_SENSITIVITY = 3.0;    // the page's slider at its top

// Separable blur of every channel with the given 1-D kernel (centred), edges extended.
Image convolve(const Image& in, const std::vector<float>& k, bool horizontal) {
  const int w = in.width(), h = in.height(), r = static_cast<int>(k.size() / 2);
  Image out(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        float s = 0;
        for (int t = -r; t <= r; ++t) {
          const int xx = horizontal ? std::clamp(x + t, 0, w - 1) : x;
          const int yy = horizontal ? y : std::clamp(y + t, 0, h - 1);
          s += k[t + r] * in.at(xx, yy, c);
        }
        out.at(x, y, c) = s;
      }
  return out;
}

Image gaussian(const Image& in, double sigma) {
  const int r = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> k(2 * r + 1);
  double sum = 0;
  for (int t = -r; t <= r; ++t)
    sum += k[t + r] = static_cast<float>(std::exp(-t * t / (2 * sigma * sigma)));
  for (float& v : k) v = static_cast<float>(v / sum);
  return convolve(convolve(in, k, true), k, false);
}

// A camera or subject moving sideways during the exposure: a horizontal line kernel.
Image motion(const Image& in, int length) {
  std::vector<float> k(length | 1, 1.0f / static_cast<float>(length | 1));
  return convolve(in, k, true);
}

// Missed focus on the runner with the background sharp: the blurred copy where the person mask
// (or, without one, the people boxes) says person.
Image runner_only(const Image& sharp, const scene::Scene& sc, double sigma) {
  Image soft = gaussian(sharp, sigma);
  Image out = sharp.clone();
  const int w = sharp.width(), h = sharp.height();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double fx = (x + 0.5) / w, fy = (y + 0.5) / h;
      bool person = false;
      if (sc.mask) {
        const Plane& m = *sc.mask;
        person = m.at(std::min(m.width() - 1, static_cast<int>(fx * m.width())),
                      std::min(m.height() - 1, static_cast<int>(fy * m.height()))) > 0.5f;
      } else {
        for (const auto& b : sc.people)
          person |= fx >= b.x && fx < b.x + b.w && fy >= b.y && fy < b.y + b.h;
      }
      if (person)
        for (int c = 0; c < 3; ++c) out.at(x, y, c) = soft.at(x, y, c);
    }
  return out;
}

// The score the pipeline would give: levelled first when it levels, then the subject's score.
double pipeline_score(const Image& img, const develop::DevelopOptions& o) {
  scene::Scene sc = scene::detect_scene(img);
  if (auto lev = framing::level_horizon(img, sc, o.straighten_max_deg))
    return scene::sharpness_score(lev->image, lev->scene.people,
                                  lev->scene.mask ? &*lev->scene.mask : nullptr);
  return scene::sharpness_score(img, sc.people, sc.mask ? &*sc.mask : nullptr);
}

struct Copy {
  std::string name;
  std::function<Image(const Image&, const scene::Scene&)> make;
};

const std::vector<Copy>& copies() {
  static const std::vector<Copy> all = {
      {"g2", [](const Image& i, const scene::Scene&) { return gaussian(i, 2); }},
      {"g3", [](const Image& i, const scene::Scene&) { return gaussian(i, 3); }},
      {"g4", [](const Image& i, const scene::Scene&) { return gaussian(i, 4); }},
      {"g8", [](const Image& i, const scene::Scene&) { return gaussian(i, 8); }},
      {"m10", [](const Image& i, const scene::Scene&) { return motion(i, 10); }},
      {"m15", [](const Image& i, const scene::Scene&) { return motion(i, 15); }},
      {"m25", [](const Image& i, const scene::Scene&) { return motion(i, 25); }},
      {"run3", [](const Image& i, const scene::Scene& s) { return runner_only(i, s, 3); }},
  };
  return all;
}

std::vector<fs::path> photos_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && develop::is_image(e.path())) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs f over the items on a few threads (the detectors use one thread per call), keeping order.
template <typename T, typename F>
auto parallel_map(const std::vector<T>& items, F f) {
  using R = decltype(f(items.front()));
  std::vector<R> out(items.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::future<void>> workers;
  for (int t = 0; t < 6; ++t)
    workers.push_back(std::async(std::launch::async, [&] {
      for (std::size_t i; (i = next++) < items.size();) {
        try {
          out[i] = f(items[i]);
        } catch (const std::exception& e) {
          std::cerr << items[i] << ": " << e.what() << "\n";
        }
      }
    }));
  for (auto& w : workers) w.get();
  return out;
}

std::string fmt(double v, int decimals = 2) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Blur

struct BlurRow {
  std::string name;
  bool ok = false;
  double sharp = 0;
  std::vector<double> blurred;  // one per copy
};

int blur_table(const std::vector<fs::path>& sharp_photos, const std::vector<fs::path>& raws) {
  const develop::DevelopOptions o;
  auto rows = parallel_map(sharp_photos, [&](const fs::path& p) {
    BlurRow row;
    row.name = p.parent_path().filename().string() + "/" + p.filename().string();
    const Image img = develop::load_image(p, o).image;
    const scene::Scene sc = scene::detect_scene(img);
    row.sharp = pipeline_score(img, o);
    for (const Copy& c : copies()) row.blurred.push_back(pipeline_score(c.make(img, sc), o));
    row.ok = true;
    return row;
  });
  std::cout << "\n## Blur: score of the sharp photo and of its made-up blurred copies\n";
  std::cout << "photo | sharp";
  for (const Copy& c : copies()) std::cout << " | " << c.name;
  std::cout << "\n";
  std::map<std::string, std::array<int, 3>> held;  // copy -> held at 1.2, at 3.0, under 1.5
  int sharp_n = 0, sharp_held = 0, sharp_held_max = 0, sharp_above5 = 0;
  for (const auto& r : rows) {
    if (!r.ok) continue;
    ++sharp_n;
    sharp_held += r.sharp < DEFAULT_THRESHOLD;
    sharp_held_max += r.sharp < MAX_SENSITIVITY;
    sharp_above5 += r.sharp > 5;
    std::cout << r.name << " | " << fmt(r.sharp);
    for (std::size_t i = 0; i < r.blurred.size(); ++i) {
      std::cout << " | " << fmt(r.blurred[i]);
      auto& h = held[copies()[i].name];
      h[0] += r.blurred[i] < DEFAULT_THRESHOLD;
      h[1] += r.blurred[i] < MAX_SENSITIVITY;
      h[2] += r.blurred[i] < 1.5;
    }
    std::cout << "\n";
  }
  std::cout << "\nsharp photos: " << sharp_n << ", held back at 1.2: " << sharp_held
            << ", at 3.0: " << sharp_held_max << ", above 5: " << sharp_above5 << "\n";
  std::cout << "copy | held back at 1.2 | at 3.0 | below 1.5\n";
  int all_held = 0, all_n = 0;
  for (const Copy& c : copies()) {
    const auto& h = held[c.name];
    std::cout << c.name << " | " << h[0] << "/" << sharp_n << " | " << h[1] << "/" << sharp_n
              << " | " << h[2] << "/" << sharp_n << "\n";
    if (c.name == "g3" || c.name == "m15") all_held += h[0], all_n += sharp_n;
  }
  std::cout << "g3 + m15 held back at 1.2: " << all_held << "/" << all_n << " ("
            << fmt(all_n ? 100.0 * all_held / all_n : 0, 1) << " %)\n";

  std::cout << "\n## Blur: RAW fixtures (as loaded, half size)\n";
  auto raw_scores = parallel_map(raws, [&](const fs::path& p) {
    const Image img = develop::load_image(p, o).image;
    return std::make_pair(pipeline_score(img, o), pipeline_score(gaussian(img, 3), o));
  });
  for (std::size_t i = 0; i < raws.size(); ++i)
    std::cout << raws[i].filename().string() << " | " << fmt(raw_scores[i].first) << " | g3 "
              << fmt(raw_scores[i].second) << "\n";
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Levelling

// Measured tilts as horizon_deg (the fixtures give the right side higher as positive).
std::map<std::string, double> measured_tilts(const fs::path& fixtures) {
  std::map<std::string, double> out = {{"exs_nokia83_harbour_sea_level.jpg", -0.1},
                                       {"pp_beach_colorfilter_level.jpg", -0.3}};
  const std::regex tilt(R"(_tilt([+-][0-9.]+)\.)");
  for (const auto& p : photos_in(fixtures / "horizon")) {
    std::smatch m;
    const std::string name = p.filename().string();
    if (std::regex_search(name, m, tilt)) out[name] = -std::stod(m[1].str());
  }
  std::ifstream labels(fixtures / "horizon" / "uav_labelled" / "labels.csv");
  std::string line;
  std::getline(labels, line);
  while (std::getline(labels, line)) {
    std::stringstream fields(line);
    std::string name, slope, offset, roll;
    if (std::getline(fields, name, ',') && std::getline(fields, slope, ',') &&
        std::getline(fields, offset, ',') && std::getline(fields, roll, ','))
      out[name] = -std::stod(roll);
  }
  return out;
}

int levelling_table(const fs::path& fixtures, const std::vector<fs::path>& photos) {
  const develop::DevelopOptions o;
  const auto tilts = measured_tilts(fixtures);
  // The angle the pipeline turns by: the horizon found, unless the people forbid it.
  auto angles = parallel_map(photos, [&](const fs::path& p) {
    const Image img = develop::load_image(p, o).image;
    const scene::Scene sc = scene::detect_scene(img);
    return scene::people_dominate(sc) ? std::optional<double>() : sc.horizon_deg;
  });
  std::cout << "\n## Levelling: horizon found, turn applied (limit " << o.straighten_max_deg
            << " deg), measured tilt\n";
  std::map<std::string, std::array<int, 2>> turned;  // folder -> turned, photos
  int within = 0, judged = 0;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const std::string folder = photos[i].parent_path().filename().string();
    const std::string name = photos[i].filename().string();
    const bool applied = framing::wants_levelling(angles[i], o.straighten_max_deg);
    auto& t = turned[folder == "uav_labelled" ? "horizon" : folder];
    t[0] += applied;
    t[1] += 1;
    std::cout << folder << "/" << name << " | " << (angles[i] ? fmt(*angles[i]) : std::string("-"))
              << " | " << (applied ? "turned" : "level");
    const auto it = tilts.find(name);
    const bool horizon_set = folder == "horizon" || folder == "uav_labelled";
    if (horizon_set) {
      // A level-by-eye photo counts as 0; a roll beyond the limit must be left alone.
      const double truth = it != tilts.end() ? it->second : 0.0;
      const double got = applied ? *angles[i] : 0.0;
      const bool ok =
          std::abs(truth) > o.straighten_max_deg ? !applied : std::abs(got - truth) <= 0.5;
      ++judged;
      within += ok;
      std::cout << " | measured " << fmt(truth) << (ok ? " | ok" : " | WRONG");
    }
    std::cout << "\n";
  }
  for (const auto& [folder, t] : turned)
    std::cout << folder << ": turned " << t[0] << "/" << t[1] << "\n";
  std::cout << "horizon photos within 0.5 deg of their measured tilt (after the decision): "
            << within << "/" << judged << "\n";
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Crops

bool is_torso_joint(const std::string& n) {
  return n.find("shoulder") != std::string::npos || n.find("hip") != std::string::npos;
}

int crop_table(const std::vector<fs::path>& photos) {
  const develop::DevelopOptions o;
  struct Row {
    std::string line;
    bool cropped = false, small = false, near_edge = false, torso_cut = false;
  };
  auto rows = parallel_map(photos, [&](const fs::path& p) {
    Row row;
    Image img = develop::load_image(p, o).image;
    scene::Scene sc = scene::detect_scene(img);
    if (auto lev = framing::level_horizon(img, sc, o.straighten_max_deg)) {
      img = std::move(lev->image);
      sc = std::move(lev->scene);
    }
    if (framing::wants_person_sharpness(sc, o))
      sc.person_sharpness =
          scene::per_person_sharpness(img, sc.people, sc.mask ? &*sc.mask : nullptr);
    const int W = img.width(), H = img.height();
    develop::Metrics m;
    const framing::Framed f = framing::crop_to_subjects(img.clone(), sc, o, &m);
    std::ostringstream line;
    line << p.parent_path().filename().string() << "/" << p.filename().string() << " | " << W << "x"
         << H << " | people " << sc.people.size();
    if (sc.person_sharpness) {
      line << " (sharpness";
      for (double v : *sc.person_sharpness) line << " " << fmt(v, 1);
      line << ")";
    }
    if (!f.crop_rect) {
      line << " | no crop";
      if (m.contains("crop_declined"))
        line << " (" << std::get<std::string>(m.get("crop_declined")) << ")";
      row.line = line.str();
      return row;
    }
    const auto& r = *f.crop_rect;
    row.cropped = true;
    line << " | crop " << fmt(r[2]) << " -> " << f.image.width() << "x" << f.image.height();
    if (m.contains("sharp_kept"))
      line << " | kept " << m.number("sharp_kept") << " of " << m.number("sharp_total")
           << " for sharpness";
    row.small = std::max(W, H) > 2000 && std::max(f.image.width(), f.image.height()) < 2000;
    // Main runners: people at least half as tall as the tallest; their joints' distance to the
    // crop's edges that lie inside the photo (an edge of the photo itself is the photographer's).
    double h_max = 0;
    for (const auto& b : sc.people) h_max = std::max(h_max, b.h);
    double worst = 1;
    for (const auto& b : sc.people) {
      if (b.h < 0.5 * h_max) continue;
      const scene::Pose* pose = scene::subject_pose(sc.poses, b);
      if (!pose) continue;
      for (const auto& [name, j] : *pose) {
        const double fx = (j.x - r[0]) / r[2], fy = (j.y - r[1]) / r[3];
        const bool inside = fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1;
        if (!inside) {
          if (is_torso_joint(name)) row.torso_cut = true;
          worst = std::min(worst, -1.0);
          continue;
        }
        if (r[0] > 1e-6) worst = std::min(worst, fx);
        if (r[0] + r[2] < 1 - 1e-6) worst = std::min(worst, 1 - fx);
        if (r[1] > 1e-6) worst = std::min(worst, fy);
        if (r[1] + r[3] < 1 - 1e-6) worst = std::min(worst, 1 - fy);
      }
    }
    row.near_edge = worst < 0.02;
    line << " | nearest joint " << (worst < 0 ? std::string("OUTSIDE") : fmt(100 * worst, 1) + " %")
         << (row.torso_cut ? " | TORSO CUT" : "") << (row.small ? " | UNDER 2000" : "");
    row.line = line.str();
    return row;
  });
  std::cout << "\n## Crops: output size, nearest main-runner joint to an inner crop edge\n";
  int cropped = 0, small = 0, near = 0, cut = 0;
  for (const auto& r : rows) {
    std::cout << r.line << "\n";
    cropped += r.cropped, small += r.small, near += r.near_edge, cut += r.torso_cut;
  }
  std::cout << "cropped " << cropped << "/" << rows.size()
            << ", under 2000 px from a larger source " << small
            << ", a joint within 2 % of an edge " << near << ", a torso cut " << cut << "\n";
  return 0;
}

}  // namespace

int decision_report(const Args& args) {
  if (!scene::vision_available()) {
    std::cout << "decisions: no detector models installed, nothing measured\n";
    return 0;
  }
  std::vector<fs::path> sharp, raws, levelling, cropping;
  if (!args.photos.empty()) {
    sharp = levelling = cropping = args.photos;
  } else {
    for (const char* d : {"race", "people"})
      for (const auto& p : photos_in(args.fixtures / d)) sharp.push_back(p);
    for (const auto& p : photos_in(args.fixtures / "raw")) raws.push_back(p);
    cropping = sharp;
    levelling = sharp;
    for (const char* d : {"horizon", "horizon/uav_labelled"})
      for (const auto& p : photos_in(args.fixtures / d)) levelling.push_back(p);
    levelling.insert(levelling.end(), raws.begin(), raws.end());
  }
  std::cout << "# Decisions\n";
  blur_table(sharp, raws);
  levelling_table(args.fixtures, levelling);
  crop_table(cropping);
  return 0;
}

}  // namespace trevane::evaluate
