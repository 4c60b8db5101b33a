#include "tone_figures.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "develop/colour.hpp"
#include "develop/image_io.hpp"
#include "develop/numbers.hpp"
#include "develop/resample.hpp"
#include "shell/process.hpp"

namespace trevane::evaluate {

using develop::Image;
using develop::Image8;

namespace {

double srgb_decode(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double srgb_encode(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

struct Lab {
  double L, a, b;
};

Lab srgb_to_lab(double r8, double g8, double b8) {
  const double r = srgb_decode(r8), g = srgb_decode(g8), b = srgb_decode(b8);
  const double X = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  const double Y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double Z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  const double fx = f(X), fy = f(Y), fz = f(Z);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

}  // namespace

ToneFigures tone_figures(const Image& img) {
  ToneFigures t;
  const std::size_t n = img.pixel_count();
  if (n == 0) return t;
  std::vector<float> lum(n);
  std::size_t clipped = 0, crushed = 0, neutral = 0;
  double sum_a = 0.0, sum_b = 0.0;
  const float* p = img.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float* px = p + 3 * i;
    const float r = std::clamp(px[0], 0.0f, 1.0f), g = std::clamp(px[1], 0.0f, 1.0f),
                b = std::clamp(px[2], 0.0f, 1.0f);
    lum[i] = develop::luma_of(r, g, b);
    const std::uint8_t hi = develop::quantise8(std::max({r, g, b}));
    clipped += hi == 255 ? 1 : 0;
    crushed += hi <= 2 ? 1 : 0;
    // Lab on every fourth pixel is plenty for a mean cast.
    if (i % 4 == 0) {
      const Lab lab = srgb_to_lab(r, g, b);
      if (std::hypot(lab.a, lab.b) < 12.0 && lab.L > 25.0 && lab.L < 95.0) {
        sum_a += lab.a;
        sum_b += lab.b;
        ++neutral;
      }
    }
  }
  t.median = develop::median(lum);
  t.clipped = 100.0 * static_cast<double>(clipped) / static_cast<double>(n);
  t.crushed = 100.0 * static_cast<double>(crushed) / static_cast<double>(n);
  if (neutral > 0) {
    t.cast_a = sum_a / static_cast<double>(neutral);
    t.cast_b = sum_b / static_cast<double>(neutral);
  }
  return t;
}

Image exposed_in_linear_light(const Image& img, double factor) {
  // Every 8-bit level maps to one level: a table of 256 entries, applied to the quantised photo.
  float table[256];
  for (int v = 0; v < 256; ++v)
    table[v] = develop::unit_float(
        develop::quantise8(static_cast<float>(srgb_encode(srgb_decode(v / 255.0) * factor))));
  Image out(img.width(), img.height(), develop::uninitialised);
  const float* src = img.data();
  float* dst = out.data();
  for (std::size_t i = 0, n = img.size(); i < n; ++i) dst[i] = table[develop::quantise8(src[i])];
  return out;
}

const char* peer_name(Peer peer) {
  return peer == Peer::darktable ? "darktable" : "rawtherapee";
}

bool peer_installed(Peer peer) {
  return shell::find_in_path(peer == Peer::darktable ? "darktable-cli" : "rawtherapee-cli");
}

std::optional<Image> peer_rendition(Peer peer, const std::filesystem::path& photo,
                                    const std::filesystem::path& work_dir, int side) {
  std::filesystem::create_directories(work_dir);
  const std::filesystem::path out = work_dir / (std::string(peer_name(peer)) + ".jpg");
  std::filesystem::remove(out);
  shell::Argv argv;
  if (peer == Peer::darktable) {
    // A configuration folder of its own, so the user's darktable settings never leak in.
    argv = {"darktable-cli",      photo.string(),
            out.string(),         "--width",
            std::to_string(side), "--height",
            std::to_string(side), "--core",
            "--configdir",        (work_dir / "darktable-config").string(),
            "--library",          ":memory:"};
  } else {
    // -d: the default processing profile; -Y: overwrite; -j90: JPEG quality.
    argv = {"rawtherapee-cli", "-o", out.string(), "-d", "-Y", "-j90", "-c", photo.string()};
  }
  shell::SystemRunner runner;
  const auto result = runner.run(argv, std::chrono::minutes(3), false);
  if (!result.succeeded() || !std::filesystem::exists(out)) return std::nullopt;
  try {
    develop::Loaded loaded = develop::load_flat(out, side);
    return std::move(loaded.image);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_contact_sheet(const std::filesystem::path& dest,
                         const std::vector<std::vector<const Image*>>& rows, int height) {
  constexpr int GAP = 6;
  std::vector<std::vector<Image8>> fitted;
  int sheet_w = 0;
  for (const auto& row : rows) {
    auto& out = fitted.emplace_back();
    int w = GAP;
    for (const Image* img : row) {
      if (!img || img->empty()) continue;
      const int tw = std::max(1, static_cast<int>(std::lround(static_cast<double>(img->width()) *
                                                              height / img->height())));
      out.push_back(
          develop::resize(develop::quantise(*img), tw, height, develop::Filter::triangle));
      w += tw + GAP;
    }
    sheet_w = std::max(sheet_w, w);
  }
  const int sheet_h = GAP + static_cast<int>(fitted.size()) * (height + GAP);
  Image8 sheet(sheet_w, sheet_h, std::uint8_t{40});
  int y0 = GAP;
  for (const auto& row : fitted) {
    int x0 = GAP;
    for (const Image8& img : row) {
      for (int y = 0; y < img.height(); ++y)
        std::copy_n(img.row(y), 3 * img.width(), sheet.row(y0 + y) + 3 * x0);
      x0 += img.width() + GAP;
    }
    y0 += height + GAP;
  }
  std::filesystem::create_directories(dest.parent_path());
  develop::write_file_atomic(dest, develop::encode_jpeg(sheet, 88, std::nullopt));
}

}  // namespace trevane::evaluate
