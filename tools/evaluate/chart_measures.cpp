#include "chart_measures.hpp"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "develop/colour_management.hpp"

namespace trevane::evaluate {

const char* const PATCH_NAMES[24] = {
    "dark skin", "light skin",    "blue sky",     "foliage",   "blue flower",  "bluish green",
    "orange",    "purplish blue", "moderate red", "purple",    "yellow green", "orange yellow",
    "blue",      "green",         "red",          "yellow",    "magenta",      "cyan",
    "white",     "neutral 8",     "neutral 6.5",  "neutral 5", "neutral 3.5",  "black"};

const std::array<Lab, 24>& colorchecker_reference() {
  // X-Rite's ColorChecker Classic values (2005 formulation), D50, 2° observer.
  static const std::array<Lab, 24> ref = {{
      {37.986, 13.555, 14.059},  {65.711, 18.130, 17.810},  {49.927, -4.880, -21.925},
      {43.139, -13.095, 21.905}, {55.112, 8.844, -25.399},  {70.719, -33.397, -0.199},
      {62.661, 36.067, 57.096},  {40.020, 10.410, -45.964}, {51.124, 48.239, 16.248},
      {30.325, 22.976, -21.587}, {72.532, -23.709, 57.255}, {71.941, 19.363, 67.857},
      {28.778, 14.179, -50.297}, {55.261, -38.342, 31.370}, {42.101, 53.378, 28.190},
      {81.733, 4.039, 79.819},   {51.935, 49.986, -14.574}, {51.038, -28.631, -28.638},
      {96.539, -0.425, 1.186},   {81.257, -0.638, -0.335},  {66.766, -0.734, -0.504},
      {50.867, -0.153, -0.270},  {35.656, -0.421, -1.231},  {20.461, -0.079, -0.973},
  }};
  return ref;
}

std::array<PixelBox, 24> patch_boxes(const ChartGrid& g, int width, int height) {
  std::array<PixelBox, 24> boxes{};
  const double half_w = 0.2 * std::hypot(g.x6 - g.x1, g.y6 - g.y1) / 5 * width;
  const double half_h = 0.2 * std::hypot(g.x19 - g.x1, g.y19 - g.y1) / 3 * height;
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 6; ++col) {
      const double u = col / 5.0, v = row / 3.0;
      // Bilinear between the four corner patches, so a chart seen at a slant is followed.
      const double x = (1 - v) * ((1 - u) * g.x1 + u * g.x6) + v * ((1 - u) * g.x19 + u * g.x24);
      const double y = (1 - v) * ((1 - u) * g.y1 + u * g.y6) + v * ((1 - u) * g.y19 + u * g.y24);
      const double cx = x * width, cy = y * height;
      boxes[row * 6 + col] = {
          std::clamp(int(cx - half_w), 0, width - 1), std::clamp(int(cy - half_h), 0, height - 1),
          std::clamp(int(cx + half_w) + 1, 1, width), std::clamp(int(cy + half_h) + 1, 1, height)};
    }
  }
  return boxes;
}

namespace {

struct SrgbToLab {
  cmsHTRANSFORM t;
  SrgbToLab() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(cmsD50_xyY());
    t = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
  }
  ~SrgbToLab() { cmsDeleteTransform(t); }
  Lab operator()(const std::array<double, 3>& rgb) const {
    cmsCIELab out;
    cmsDoTransform(t, rgb.data(), &out, 1);
    return {out.L, out.a, out.b};
  }
};

}  // namespace

std::array<Lab, 24> measure_patches(const develop::Image8& img, const ChartGrid& grid) {
  static const SrgbToLab to_lab;
  std::array<Lab, 24> out{};
  const auto boxes = patch_boxes(grid, img.width(), img.height());
  for (int p = 0; p < 24; ++p) {
    const PixelBox& b = boxes[p];
    std::array<double, 3> sum{};
    for (int y = b.y0; y < b.y1; ++y)
      for (int x = b.x0; x < b.x1; ++x)
        for (int c = 0; c < 3; ++c) sum[c] += img.at(x, y, c);
    const double n = double(b.x1 - b.x0) * (b.y1 - b.y0) * 255.0;
    out[p] = to_lab({sum[0] / n, sum[1] / n, sum[2] / n});
  }
  return out;
}

double ciede2000(const Lab& a, const Lab& b) {
  const cmsCIELab x{a.L, a.a, a.b}, y{b.L, b.a, b.b};
  return cmsCIE2000DeltaE(&x, &y, 1, 1, 1);
}

double chroma(const Lab& c) {
  return std::hypot(c.a, c.b);
}

double clipped_percent(const develop::Image8& img) {
  std::size_t clipped = 0;
  for (std::size_t i = 0; i < img.pixel_count(); ++i) {
    const std::uint8_t* p = img.data() + 3 * i;
    clipped += std::max({p[0], p[1], p[2]}) >= 254;
  }
  return img.pixel_count() ? 100.0 * double(clipped) / double(img.pixel_count()) : 0.0;
}

namespace {

// Mean of all channels along row (horizontal) or column `index`.
double line_mean(const develop::Image8& img, bool row, int index) {
  double sum = 0;
  const int n = row ? img.width() : img.height();
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) sum += row ? img.at(i, index, c) : img.at(index, i, c);
  return sum / (3.0 * n);
}

}  // namespace

BorderCheck border_check(const develop::Image8& img) {
  BorderCheck out;
  if (img.width() < 16 || img.height() < 16) return out;
  struct Side {
    const char* name;
    bool row;
    bool from_end;
  };
  const Side sides[] = {{"haut", true, false},
                        {"bas", true, true},
                        {"gauche", false, false},
                        {"droite", false, true}};
  for (const Side& s : sides) {
    const int n = s.row ? img.height() : img.width();
    const auto at = [&](int k) { return line_mean(img, s.row, s.from_end ? n - 1 - k : k); };
    // A step between two of the outermost lines: sensor edge (black, or values no processing
    // reached) meets the picture there; an edge in the scene seldom lies exactly so close.
    for (int k = 0; k < 3; ++k) {
      const double d = std::fabs(at(k) - at(k + 1));
      if (d > out.worst) {
        out.worst = d;
        out.side = s.name;
      }
    }
  }
  return out;
}

int p95_difference(const develop::Image8& a, const develop::Image8& b) {
  if (a.size() != b.size() || a.empty()) return -1;
  std::vector<int> d(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) d[i] = std::abs(int(a.data()[i]) - int(b.data()[i]));
  const auto k = d.begin() + static_cast<std::ptrdiff_t>(d.size() * 95 / 100);
  std::nth_element(d.begin(), k, d.end());
  return *k;
}

namespace {

double mean_saturation(const develop::Image8& img) {
  double sum = 0;
  for (std::size_t i = 0; i < img.pixel_count(); ++i) {
    const std::uint8_t* p = img.data() + 3 * i;
    sum += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
  }
  return img.pixel_count() ? sum / double(img.pixel_count()) : 0.0;
}

}  // namespace

double saturation_ratio(const develop::Image8& a, const develop::Image8& b) {
  const double sb = mean_saturation(b);
  return sb > 0 ? mean_saturation(a) / sb : 0.0;
}

develop::Image8 in_adobe_rgb(const develop::Image8& srgb) {
  const auto icc = develop::adobe_rgb_icc_profile();
  cmsHPROFILE in = cmsCreate_sRGBProfile();
  cmsHPROFILE out = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHTRANSFORM t =
      cmsCreateTransform(in, TYPE_RGB_8, out, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  develop::Image8 result(srgb.width(), srgb.height());
  cmsDoTransform(t, srgb.data(), result.data(), static_cast<cmsUInt32Number>(srgb.pixel_count()));
  cmsDeleteTransform(t);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  return result;
}

develop::Image8 draw_boxes(const develop::Image8& img, const ChartGrid& grid) {
  develop::Image8 out = img.clone();
  for (const PixelBox& b : patch_boxes(grid, img.width(), img.height())) {
    const auto mark = [&](int x, int y) {
      if (x < 0 || y < 0 || x >= out.width() || y >= out.height()) return;
      const bool dark = (out.at(x, y, 0) + out.at(x, y, 1) + out.at(x, y, 2)) > 384;
      for (int c = 0; c < 3; ++c) out.at(x, y, c) = dark ? 0 : 255;
    };
    for (int t = 0; t < 2; ++t) {
      for (int x = b.x0; x < b.x1; ++x) mark(x, b.y0 + t), mark(x, b.y1 - 1 - t);
      for (int y = b.y0; y < b.y1; ++y) mark(b.x0 + t, y), mark(b.x1 - 1 - t, y);
    }
  }
  return out;
}

}  // namespace trevane::evaluate
