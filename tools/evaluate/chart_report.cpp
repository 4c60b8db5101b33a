// The chart and RAW report: each RAW photo developed by us and, where installed, by darktable-cli
// and rawtherapee-cli with their defaults; for the ColorChecker photos the CIEDE2000 error of the
// 24 patches against the published values, the light patches' L* and the chroma against the
// reference's; for every RAW the clipped share and the border check. With --sheets, each chart
// is written with its sampling grid drawn on it, and each RAW output beside the peers'.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chart_measures.hpp"
#include "develop/colour_management.hpp"
#include "develop/image_io.hpp"
#include "develop/options.hpp"
#include "develop/resample.hpp"
#include "framing/develop_file.hpp"
#include "report.hpp"
#include "shell/process.hpp"

namespace trevane::evaluate {
namespace fs = std::filesystem;
namespace {

struct ChartPhoto {
  const char* file;
  ChartGrid grid;  // drawn and checked on every developer's output (their frames differ by ~1 %)
};

const ChartPhoto kCharts[] = {
    {"Canon_PowerShot_G2_colorchecker_dcc.CRW",
     {0.139, 0.182, 0.855, 0.182, 0.143, 0.757, 0.859, 0.749}},
    {"Canon_PowerShot_S40_colorchecker_dcc.CRW",
     {0.154, 0.199, 0.826, 0.199, 0.156, 0.735, 0.828, 0.735}},
};

const ChartPhoto* chart_for(const fs::path& photo) {
  for (const ChartPhoto& c : kCharts)
    if (photo.filename() == c.file) return &c;
  return nullptr;
}

struct Tool {
  std::string name;
  // Develops src into dest (a JPEG); false when the tool failed.
  bool (*develop)(const fs::path& src, const fs::path& dest, const fs::path& work);
};

bool develop_ours(const fs::path& src, const fs::path& dest, const fs::path&) {
  develop::DevelopOptions options;
  // No scene analysis: a chart has nobody to frame, and the figures must not depend on it.
  options.crop_enabled = false;
  options.straighten_enabled = false;
  options.blur_check = false;
  options.subject_exposure = false;
  try {
    framing::develop_file(src, dest, options);
    return true;
  } catch (const std::exception& e) {
    std::cerr << "  " << src.filename().string() << " : " << e.what() << "\n";
    return false;
  }
}

bool run_peer(const shell::Argv& argv) {
  shell::SystemRunner runner;
  return runner.run(argv, std::chrono::minutes(5), false).succeeded();
}

bool develop_darktable(const fs::path& src, const fs::path& dest, const fs::path& work) {
  return run_peer({"darktable-cli", src.string(), dest.string(), "--core", "--configdir",
                   (work / "darktable").string(), "--library", ":memory:"});
}

bool develop_rawtherapee(const fs::path& src, const fs::path& dest, const fs::path&) {
  return run_peer({"rawtherapee-cli", "-o", dest.string(), "-j90", "-Y", "-q", "-c", src.string()});
}

std::vector<Tool> tools(bool peers) {
  std::vector<Tool> out = {{"trevane", develop_ours}};
  if (peers && shell::find_in_path("darktable-cli"))
    out.push_back({"darktable", develop_darktable});
  if (peers && shell::find_in_path("rawtherapee-cli"))
    out.push_back({"rawtherapee", develop_rawtherapee});
  return out;
}

std::vector<fs::path> raw_photos(const Args& args) {
  std::vector<fs::path> out;
  for (const auto& p : args.photos)
    if (develop::is_raw(p)) out.push_back(p);
  if (!args.photos.empty()) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(args.fixtures / "raw", ec))
    if (e.is_regular_file() && develop::is_raw(e.path())) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<develop::Image8> developed(const Tool& tool, const fs::path& src,
                                         const fs::path& work) {
  const fs::path dest = work / (src.stem().string() + "-" + tool.name + ".jpg");
  if (!tool.develop(src, dest, work)) return std::nullopt;
  try {
    return develop::decode_flat(develop::read_file(dest)).image;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct ChartResult {
  std::array<Lab, 24> lab;
  double mean = 0, max = 0, chroma_ratio = 0;
};

ChartResult score_chart(const develop::Image8& img, const ChartGrid& grid) {
  ChartResult r;
  r.lab = measure_patches(img, grid);
  const auto& ref = colorchecker_reference();
  double chroma_measured = 0, chroma_reference = 0;
  for (int p = 0; p < 24; ++p) {
    const double e = ciede2000(r.lab[p], ref[p]);
    r.mean += e / 24;
    r.max = std::max(r.max, e);
    if (p < 18) chroma_measured += chroma(r.lab[p]), chroma_reference += chroma(ref[p]);
  }
  r.chroma_ratio = chroma_measured / chroma_reference;
  return r;
}

void print_chart(const std::string& photo, const std::map<std::string, ChartResult>& results) {
  const auto& ref = colorchecker_reference();
  std::printf("\n%s — CIEDE2000 par case (référence D50)\n", photo.c_str());
  std::printf("  %-14s %17s", "case", "L* a* b* réf.");
  for (const auto& [tool, r] : results) std::printf(" %24s", tool.c_str());
  std::printf("\n");
  for (int p = 0; p < 24; ++p) {
    std::printf("  %-14s %5.1f %5.1f %5.1f", PATCH_NAMES[p], ref[p].L, ref[p].a, ref[p].b);
    for (const auto& [tool, r] : results)
      std::printf(" %5.1f (%4.0f %4.0f %4.0f)", ciede2000(r.lab[p], ref[p]), r.lab[p].L, r.lab[p].a,
                  r.lab[p].b);
    std::printf("\n");
  }
}

void write_sheet(const Args& args, const std::string& name, const develop::Image8& img) {
  if (args.sheets.empty()) return;
  std::error_code ec;
  fs::create_directories(args.sheets, ec);
  const develop::Image8 small = develop::fit_within(img, 1200, develop::Filter::lanczos);
  develop::write_file_atomic(args.sheets / (name + ".jpg"),
                             develop::encode_jpeg(small, 88, std::nullopt));
}

std::vector<fs::path> race_jpegs(const Args& args) {
  std::vector<fs::path> out;
  const auto is_jpeg = [](const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return ext == ".jpg" || ext == ".jpeg";
  };
  for (const auto& p : args.photos)
    if (is_jpeg(p)) out.push_back(p);
  if (!args.photos.empty()) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(args.fixtures / "race", ec))
    if (e.is_regular_file() && is_jpeg(e.path())) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Each photo re-encoded in Adobe RGB (1998) by LittleCMS, once with its profile and once without
// (what a decoder blind to profiles sees), both developed beside the original.
void adobe_rgb_section(const Args& args, const fs::path& work) {
  const auto photos = race_jpegs(args);
  if (photos.empty()) return;
  std::printf(
      "\nCopie Adobe RGB : écart au développement de l'original (p95 en niveaux, "
      "saturation relative)\n");
  std::printf("  %-44s %16s %16s\n", "photo", "profil lu", "profil ignoré");
  for (const auto& src : photos) {
    try {
      const develop::Image8 original = develop::decode_flat(develop::read_file(src)).image;
      const develop::Image8 adobe = in_adobe_rgb(original);
      const fs::path tagged = work / "adobe.jpg", plain = work / "adobe-plain.jpg";
      develop::write_file_atomic(
          tagged, develop::encode_jpeg(adobe, 95, std::nullopt, develop::adobe_rgb_icc_profile()));
      develop::write_file_atomic(plain, develop::encode_jpeg(adobe, 95, std::nullopt));
      const auto dev = [&](const fs::path& p, const char* name) {
        const fs::path dest = work / name;
        if (!develop_ours(p, dest, work)) throw std::runtime_error("échec");
        return develop::decode_flat(develop::read_file(dest)).image;
      };
      const develop::Image8 want = dev(src, "o.jpg");
      const develop::Image8 managed = dev(tagged, "m.jpg");
      const develop::Image8 blind = dev(plain, "b.jpg");
      std::printf("  %-44s %6d %8.3f %6d %8.3f\n", src.filename().string().c_str(),
                  p95_difference(managed, want), saturation_ratio(managed, want),
                  p95_difference(blind, want), saturation_ratio(blind, want));
    } catch (const std::exception& e) {
      std::printf("  %-44s %s\n", src.filename().string().c_str(), e.what());
    }
  }
}

}  // namespace

int chart_report(const Args& args) {
  const auto photos = raw_photos(args);
  const fs::path work =
      fs::temp_directory_path() / ("trevane-charts-" + std::to_string(::getpid()));
  fs::create_directories(work);
  if (photos.empty()) std::cout << "chart: aucune photo RAW\n";
  const auto all_tools = tools(args.peers);

  std::printf(
      "RAW : pixels écrêtés (canal >= 254) et bord (écart en niveaux de la bordure au "
      "voisinage)\n");
  std::printf("  %-44s %-12s %9s %9s %8s\n", "photo", "outil", "écrêté %", "bord", "côté");
  std::vector<std::pair<std::string, std::map<std::string, ChartResult>>> charts;
  for (const auto& src : photos) {
    const ChartPhoto* chart = chart_for(src);
    std::map<std::string, ChartResult> chart_results;
    for (const Tool& tool : all_tools) {
      const auto img = developed(tool, src, work);
      if (!img) {
        std::printf("  %-44s %-12s %9s\n", src.filename().string().c_str(), tool.name.c_str(),
                    "échec");
        continue;
      }
      const BorderCheck border = border_check(*img);
      std::printf("  %-44s %-12s %9.2f %9.1f %8s\n", src.filename().string().c_str(),
                  tool.name.c_str(), clipped_percent(*img), border.worst, border.side.c_str());
      const std::string sheet = src.stem().string() + "-" + tool.name;
      if (chart) {
        chart_results[tool.name] = score_chart(*img, chart->grid);
        write_sheet(args, "chart-" + sheet, draw_boxes(*img, chart->grid));
      } else {
        write_sheet(args, "raw-" + sheet, *img);
      }
    }
    if (chart) charts.emplace_back(src.filename().string(), std::move(chart_results));
  }

  if (!charts.empty()) {
    std::printf(
        "\nColorChecker : CIEDE2000 moyen / max, chroma / référence, L* des neutres "
        "(réf. 96.5 81.3 66.8 50.9 35.7 20.5)\n");
    std::map<std::string, double> mean_of_tool;
    for (const auto& [photo, results] : charts) {
      for (const auto& [tool, r] : results) {
        std::printf("  %-44s %-12s %6.2f %6.2f %6.2f  ", photo.c_str(), tool.c_str(), r.mean, r.max,
                    r.chroma_ratio);
        for (int p = 18; p < 24; ++p) std::printf(" %5.1f", r.lab[p].L);
        std::printf("\n");
        mean_of_tool[tool] += r.mean / double(charts.size());
      }
    }
    for (const auto& [tool, m] : mean_of_tool)
      std::printf("  moyenne des mires %-26s %-12s %6.2f\n", "", tool.c_str(), m);
    for (const auto& [photo, results] : charts) print_chart(photo, results);
  }
  adobe_rgb_section(args, work);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}

}  // namespace trevane::evaluate
