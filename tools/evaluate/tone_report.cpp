// The tone report: for each photo, what both tone engines make of its brightness (median luma of
// the development over the source's), how much they clip and crush, the cast left on its neutral
// pixels and the key the engines saw; for the race photos, whether the same photo exposed a stop
// and a half under or over (linear light x0.35 and x2.5) develops to the same median; and the
// same figures for darktable's and RawTherapee's defaults where they are installed.
//
// Photos are developed at 1600 px on their full frame (no crop, no straightening: the figures are
// about tone), with the people the scene detection finds, as develop_file would hand them on.
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "develop/exif.hpp"
#include "develop/image_io.hpp"
#include "develop/options.hpp"
#include "develop/pipeline.hpp"
#include "develop/scene_key.hpp"
#include "report.hpp"
#include "scene/scene.hpp"
#include "tone_figures.hpp"

namespace trevane::evaluate {

namespace {

using develop::Image;
namespace fs = std::filesystem;

constexpr int WORK_SIDE = 1600;
constexpr int SHEET_HEIGHT = 300;
constexpr double UNDER = 0.35, OVER = 2.5;

struct Photo {
  std::string name;
  Image image;
  develop::Source source = develop::Source::display_referred;
  std::optional<double> bv;
  scene::Scene scene;
  bool race = false;
};

std::vector<fs::path> default_photos(const fs::path& fixtures) {
  std::vector<fs::path> out;
  for (const char* dir : {"race", "people", "horizon", "raw"}) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fixtures / dir, ec))
      if (e.is_regular_file() && develop::is_image(e.path())) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

// A snow field and a night street made up, so the report always shows both ends of the key.
Image synthetic_scene(bool high_key) {
  const int W = 900, H = 600;
  Image img(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      float* px = &img.at(x, y);
      const bool figure = std::abs(x - 450) < 60 && y > 200 && y < 520;
      float v;
      if (high_key) {
        v = figure ? 0.18f
                   : 0.80f + 0.14f * static_cast<float>(y) / H +
                         0.02f * static_cast<float>((x * 7 + y * 13) % 11) / 11.0f;
      } else {
        const bool lamp = (std::abs(x - 200) < 15 || std::abs(x - 700) < 15) && y < 90;
        v = lamp ? 0.97f
                 : (figure ? 0.30f : 0.04f + 0.03f * static_cast<float>((x + y) % 17) / 17.0f);
      }
      px[0] = v;
      px[1] = v;
      px[2] = std::min(1.0f, v * (high_key ? 1.02f : 0.9f));
    }
  return img;
}

std::optional<Photo> load_photo(const fs::path& path) {
  try {
    develop::DevelopOptions o;
    develop::Loaded loaded = develop::load_image(path, o, WORK_SIDE);
    Photo p;
    p.name = path.parent_path().filename().string() + "/" + path.filename().string();
    p.image = std::move(loaded.image);
    p.source = loaded.source;
    p.bv = develop::exif_bv(loaded.exif);
    p.scene = loaded.pixels8 ? scene::detect_scene(*loaded.pixels8) : scene::detect_scene(p.image);
    p.race = path.parent_path().filename() == "race";
    return p;
  } catch (const std::exception& e) {
    std::cout << path.filename().string() << ": " << e.what() << "\n";
    return std::nullopt;
  }
}

Image develop_with(const Photo& p, const Image& img, bool adaptive, std::optional<double> bv) {
  develop::DevelopOptions o;
  if (adaptive) o.tone_engine = "adaptive";
  develop::SceneHints hints;
  hints.subject_boxes = &p.scene.people;
  hints.face_boxes = &p.scene.faces;
  hints.subject_mask = p.scene.mask ? &*p.scene.mask : nullptr;
  hints.scene_bv = bv;
  hints.source = p.source;
  return develop::auto_develop(img.clone(), o, nullptr, hints);
}

std::string fmt(const char* f, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}

std::string figures_cells(const ToneFigures& t, double source_median) {
  return fmt("%6.3f", t.median / std::max(source_median, 1e-6)) + fmt(" %5.1f", t.clipped) +
         fmt(" %5.1f", t.crushed) + fmt(" %+5.1f", t.cast_a) + fmt("/%+5.1f", t.cast_b);
}

struct Invariance {
  double under = 0, over = 0;                    // median of the development over the original's
  double under_new_clip = 0, over_new_clip = 0;  // clipped % beyond the exposed source's
  double under_key_ev = 0, over_key_ev = 0;      // the key shift the exposed copies get
};

// The exposed copies carry the brightness value their camera would have computed: a faster
// shutter for the same scene reads as a brighter one.
Invariance invariance(const Photo& p, bool adaptive, const ToneFigures& developed,
                      std::vector<Image>* keep) {
  Invariance inv;
  for (const double factor : {UNDER, OVER}) {
    Image exposed = exposed_in_linear_light(p.image, factor);
    std::optional<double> bv;
    if (p.bv) bv = *p.bv - std::log2(factor);
    Image dev = develop_with(p, exposed, adaptive, bv);
    const ToneFigures t = tone_figures(dev);
    const double ratio = t.median / std::max(developed.median, 1e-6);
    const double new_clip =
        std::max(0.0, t.clipped - std::max(tone_figures(exposed).clipped, developed.clipped));
    (factor == UNDER ? inv.under : inv.over) = ratio;
    (factor == UNDER ? inv.under_new_clip : inv.over_new_clip) = new_clip;
    (factor == UNDER ? inv.under_key_ev : inv.over_key_ev) =
        develop::estimate_scene_key(exposed, p.scene.people).shift_ev;
    if (keep) {
      keep->push_back(std::move(exposed));
      keep->push_back(std::move(dev));
    }
  }
  return inv;
}

struct Row {
  std::string name;
  develop::KeyEstimate key;
  ToneFigures source, sigmoid, adaptive;
  std::optional<Invariance> inv_sigmoid, inv_adaptive;
  std::map<std::string, ToneFigures> peers;
};

void print_rows(const std::vector<Row>& rows) {
  std::cout << "\n== tone: ratio = median luma out/src, clip/crush in %, cast = a*/b* of "
               "neutrals ==\n";
  std::printf("%-48s %-6s %5s %5s | %6s %5s %5s | %-28s | %-28s\n", "photo", "key", "shift", "pos",
              "srcmed", "clip", "crush", "sigmoid ratio clip crush cast",
              "adaptive ratio clip crush cast");
  for (const Row& r : rows) {
    std::printf("%-48.48s %-6s %+5.2f %5.2f | %6.3f %5.1f %5.1f | %s | %s\n", r.name.c_str(),
                std::string(develop::key_name(r.key.key)).c_str(), r.key.shift_ev, r.key.position,
                r.source.median, r.source.clipped, r.source.crushed,
                figures_cells(r.sigmoid, r.source.median).c_str(),
                figures_cells(r.adaptive, r.source.median).c_str());
  }
  std::cout << "\n== key measures: range EV, top gap EV (99th), peak gap EV (99.5th), bright "
               "neutral share, clipped share, subject gap EV ==\n";
  for (const Row& r : rows)
    std::printf("%-48.48s %5.2f %5.2f %5.2f %5.3f %5.3f %+5.2f\n", r.name.c_str(), r.key.range_ev,
                r.key.top_gap_ev, r.key.peak_gap_ev, r.key.bright_share, r.key.clipped_share,
                r.key.subject_gap_ev);
  std::cout << "\n== invariance: median of the x0.35 / x2.5 development over the original's, "
               "new clipping in points ==\n";
  std::printf("%-48s | %-27s | %-27s | %s\n", "photo", "sigmoid x0.35 x2.5 newclip",
              "adaptive x0.35 x2.5 newclip", "key EV x1 x0.35 x2.5");
  for (const Row& r : rows) {
    if (!r.inv_sigmoid) continue;
    const Invariance &s = *r.inv_sigmoid, &a = *r.inv_adaptive;
    std::printf(
        "%-48.48s | %6.3f %6.3f %4.1f/%4.1f | %6.3f %6.3f %4.1f/%4.1f | %+5.2f %+5.2f %+5.2f\n",
        r.name.c_str(), s.under, s.over, s.under_new_clip, s.over_new_clip, a.under, a.over,
        a.under_new_clip, a.over_new_clip, r.key.shift_ev, s.under_key_ev, s.over_key_ev);
  }
  bool any_peer = false;
  for (const Row& r : rows) any_peer |= !r.peers.empty();
  if (!any_peer) return;
  std::cout << "\n== peers' defaults: ratio clip crush cast ==\n";
  for (const Row& r : rows) {
    std::printf("%-48.48s", r.name.c_str());
    for (const auto& [name, t] : r.peers)
      std::printf(" | %-11s %s", name.c_str(), figures_cells(t, r.source.median).c_str());
    std::printf("\n");
  }
}

}  // namespace

int tone_report(const Args& args) {
  const std::vector<fs::path> paths =
      args.photos.empty() ? default_photos(args.fixtures) : args.photos;
  std::vector<Peer> peers;
  if (args.peers)
    for (const Peer peer : {Peer::darktable, Peer::rawtherapee})
      if (peer_installed(peer)) peers.push_back(peer);
  const fs::path work = fs::temp_directory_path() / "trevane-evaluate-tone";

  std::vector<Photo> photos;
  for (const bool high : {true, false}) {
    Photo p;
    p.name = high ? "synthetic/high_key_snow" : "synthetic/low_key_night";
    p.image = synthetic_scene(high);
    photos.push_back(std::move(p));
  }
  std::vector<Row> rows;
  auto measure = [&](const Photo& p, const fs::path* path) {
    Row r;
    r.name = p.name;
    r.key = develop::estimate_scene_key(p.image, p.scene.people);
    r.source = tone_figures(p.image);
    Image sig = develop_with(p, p.image, false, p.bv);
    Image ada = develop_with(p, p.image, true, p.bv);
    r.sigmoid = tone_figures(sig);
    r.adaptive = tone_figures(ada);
    std::vector<Image> extra;
    const bool invariant = p.race && p.source == develop::Source::display_referred;
    if (invariant) {
      r.inv_sigmoid = invariance(p, false, r.sigmoid, args.sheets.empty() ? nullptr : &extra);
      r.inv_adaptive = invariance(p, true, r.adaptive, args.sheets.empty() ? nullptr : &extra);
    }
    std::vector<Image> peer_images;
    if (path)
      for (const Peer peer : peers)
        if (auto img = peer_rendition(peer, *path, work, WORK_SIDE)) {
          r.peers[peer_name(peer)] = tone_figures(*img);
          peer_images.push_back(std::move(*img));
        }
    if (!args.sheets.empty()) {
      // Row one: source, sigmoid, adaptive, the peers; row two (race photos): under-exposed
      // copy and its sigmoid development, over-exposed and its, then the same for adaptive.
      std::vector<std::vector<const Image*>> sheet{{&p.image, &sig, &ada}};
      for (const Image& img : peer_images) sheet[0].push_back(&img);
      if (!extra.empty()) {
        sheet.emplace_back();
        for (const Image& img : extra) sheet[1].push_back(&img);
      }
      std::string stem = p.name;
      std::replace(stem.begin(), stem.end(), '/', '_');
      write_contact_sheet(args.sheets / (stem + ".jpg"), sheet, SHEET_HEIGHT);
    }
    std::cerr << "." << std::flush;
    rows.push_back(std::move(r));
  };
  for (const Photo& p : photos) measure(p, nullptr);
  for (const fs::path& path : paths)
    if (auto p = load_photo(path)) measure(*p, &path);
  std::cerr << "\n";
  print_rows(rows);
  return 0;
}

}  // namespace trevane::evaluate
