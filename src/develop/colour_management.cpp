// Input colour management with LittleCMS. Decisions are cached by what decides them (the profile's
// bytes, or the PNG gamma and primaries), so a batch of photos from one camera builds its
// transform once; the cache holds failures too, so a broken profile is not parsed again for every
// photo. The cache is small and emptied when full: a folder holds a handful of distinct profiles,
// and a hostile stream of unique ones must not grow memory without end.
//
// Profiles that describe sRGB (the colorants and curves of IEC 61966-2.1, as most cameras embed
// them) are recognised and not converted at all, so the common case costs nothing per pixel.
#include "develop/colour_management.hpp"

#include <lcms2.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

namespace trevane::develop {
namespace {

cmsContext lcms() {
  // A context of our own: its (silent) error handler is not shared with other users of the
  // library in the process.
  static const cmsContext ctx = [] {
    cmsContext c = cmsCreateContext(nullptr, nullptr);
    cmsSetLogErrorHandlerTHR(c, [](cmsContext, cmsUInt32Number, const char*) {});
    return c;
  }();
  return ctx;
}

struct ProfileHandle {
  cmsHPROFILE h = nullptr;
  explicit ProfileHandle(cmsHPROFILE p) : h(p) {}
  ~ProfileHandle() {
    if (h) cmsCloseProfile(h);
  }
  ProfileHandle(const ProfileHandle&) = delete;
  ProfileHandle& operator=(const ProfileHandle&) = delete;
};

// The ICC header's creation date: six big-endian 16-bit numbers from byte 24.
constexpr std::size_t kHeaderDate = 24, kHeaderDateEnd = 36;

std::vector<std::uint8_t> save(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  if (!cmsSaveProfileToMem(p, nullptr, &n) || n == 0) return {};
  std::vector<std::uint8_t> bytes(n);
  if (!cmsSaveProfileToMem(p, bytes.data(), &n)) return {};
  bytes.resize(n);
  // LittleCMS stamps the header with the time it built the profile: a fixed date instead, so the
  // same photo developed twice gives the same file, byte for byte.
  if (bytes.size() >= kHeaderDateEnd) {
    const std::uint16_t date[6] = {2027, 1, 1, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
      bytes[kHeaderDate + 2 * i] = static_cast<std::uint8_t>(date[i] >> 8);
      bytes[kHeaderDate + 2 * i + 1] = static_cast<std::uint8_t>(date[i] & 0xff);
    }
  }
  return bytes;
}

void describe(cmsHPROFILE p, const char* text) {
  cmsMLU* mlu = cmsMLUalloc(lcms(), 1);
  cmsMLUsetASCII(mlu, "en", "US", text);
  cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
}

constexpr cmsCIExyY kD65{0.3127, 0.3290, 1.0};
constexpr cmsCIExyYTRIPLE kSrgbPrimaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
constexpr cmsCIExyYTRIPLE kAdobePrimaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};

// An RGB matrix/curve profile with one pure power curve for the three channels.
cmsHPROFILE gamma_profile(const cmsCIExyY& white, const cmsCIExyYTRIPLE& primaries, double gamma) {
  cmsToneCurve* curve = cmsBuildGamma(lcms(), gamma);
  if (!curve) return nullptr;
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfileTHR(lcms(), &white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return p;
}

std::vector<std::uint8_t> make_srgb_profile() {
  ProfileHandle p(cmsCreate_sRGBProfileTHR(lcms()));
  describe(p.h, "sRGB");
  return save(p.h);
}

std::vector<std::uint8_t> make_adobe_profile() {
  ProfileHandle p(gamma_profile(kD65, kAdobePrimaries, 563.0 / 256.0));
  describe(p.h, "Adobe RGB (1998)");
  return save(p.h);
}

double srgb_decode(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

bool close_xyz(const cmsCIEXYZ* a, const cmsCIEXYZ& b) {
  constexpr double tol = 0.003;
  return a && std::fabs(a->X - b.X) < tol && std::fabs(a->Y - b.Y) < tol &&
         std::fabs(a->Z - b.Z) < tol;
}

// Matrix and curves within a rounding of sRGB's: converting would change nothing visible.
bool describes_srgb(cmsHPROFILE p) {
  static const std::vector<std::uint8_t> ref_bytes = make_srgb_profile();
  if (!cmsIsMatrixShaper(p)) return false;
  ProfileHandle ref(cmsOpenProfileFromMemTHR(lcms(), ref_bytes.data(),
                                             static_cast<cmsUInt32Number>(ref_bytes.size())));
  const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                        cmsSigBlueColorantTag};
  const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  for (int c = 0; c < 3; ++c) {
    const auto* want = static_cast<const cmsCIEXYZ*>(cmsReadTag(ref.h, colorants[c]));
    if (!want || !close_xyz(static_cast<const cmsCIEXYZ*>(cmsReadTag(p, colorants[c])), *want))
      return false;
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(p, curves[c]));
    if (!curve) return false;
    for (int i = 1; i <= 16; ++i) {
      const double v = i / 16.0;
      if (std::fabs(cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(v)) -
                    srgb_decode(v)) > 0.004)
        return false;
    }
  }
  return true;
}

ColourDecision fallback(const std::string& why) {
  return {nullptr, "profil couleur " + why + ", photo lue comme sRGB"};
}

ColourDecision convert_from(cmsHPROFILE in) {
  if (!in) return fallback("illisible");
  ProfileHandle input(in);
  const cmsProfileClassSignature cls = cmsGetDeviceClass(in);
  if (cmsGetColorSpace(in) != cmsSigRgbData) return fallback("non RVB ignoré");
  if (cls == cmsSigLinkClass || cls == cmsSigAbstractClass || cls == cmsSigNamedColorClass)
    return fallback("d'un type inutilisable");
  if (describes_srgb(in)) return {};
  ProfileHandle srgb(cmsCreate_sRGBProfileTHR(lcms()));
  // No one-pixel cache: the transform is shared by threads that convert at the same time.
  cmsHTRANSFORM t = cmsCreateTransformTHR(lcms(), in, TYPE_RGB_8, srgb.h, TYPE_RGB_8,
                                          INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  if (!t) return fallback("inutilisable");
  return {std::make_shared<const SrgbConversion>(t), std::nullopt};
}

bool near(double a, double b, double tol) {
  return std::fabs(a - b) <= tol;
}

bool srgb_primaries(const Chromaticities& c) {
  constexpr double tol = 0.01;
  return near(c.white_x, 0.3127, tol) && near(c.white_y, 0.3290, tol) && near(c.red_x, 0.64, tol) &&
         near(c.red_y, 0.33, tol) && near(c.green_x, 0.30, tol) && near(c.green_y, 0.60, tol) &&
         near(c.blue_x, 0.15, tol) && near(c.blue_y, 0.06, tol);
}

// PNG without a profile: gAMA (and cHRM) as libpng and the browsers read them. A file gamma near
// 1 / 2.2 on sRGB primaries is what every encoder writes for sRGB and is left alone.
ColourDecision decide_png_gamma(double file_gamma, const std::optional<Chromaticities>& prim) {
  if (!(file_gamma >= 0.1 && file_gamma <= 10.0)) return fallback("(gamma PNG aberrant)");
  const double gamma = 1.0 / file_gamma;
  const bool srgb_like = !prim || srgb_primaries(*prim);
  if (srgb_like && near(gamma, 2.2, 0.1)) return {};
  cmsCIExyY white = kD65;
  cmsCIExyYTRIPLE primaries = kSrgbPrimaries;
  if (prim) {
    white = {prim->white_x, prim->white_y, 1.0};
    primaries = {{prim->red_x, prim->red_y, 1.0},
                 {prim->green_x, prim->green_y, 1.0},
                 {prim->blue_x, prim->blue_y, 1.0}};
  }
  return convert_from(gamma_profile(white, primaries, gamma));
}

std::string cache_key(const ColourTag& tag) {
  if (!tag.icc.empty()) return "icc:" + std::string(tag.icc.begin(), tag.icc.end());
  if (tag.exif_adobe_rgb) return "adobe-rgb";
  char buf[160];
  const auto& p = tag.png_primaries;
  std::snprintf(buf, sizeof buf, "png:%.5f:%d:%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f",
                *tag.png_gamma, p ? 1 : 0, p ? p->white_x : 0, p ? p->white_y : 0, p ? p->red_x : 0,
                p ? p->red_y : 0, p ? p->green_x : 0, p ? p->green_y : 0, p ? p->blue_x : 0,
                p ? p->blue_y : 0);
  return buf;
}

ColourDecision decide_uncached(const ColourTag& tag) {
  if (!tag.icc.empty()) {
    if (tag.icc.size() > MAX_ICC_BYTES) return fallback("trop grand");
    return convert_from(cmsOpenProfileFromMemTHR(lcms(), tag.icc.data(),
                                                 static_cast<cmsUInt32Number>(tag.icc.size())));
  }
  if (tag.exif_adobe_rgb) {
    const auto adobe = adobe_rgb_icc_profile();
    return convert_from(
        cmsOpenProfileFromMemTHR(lcms(), adobe.data(), static_cast<cmsUInt32Number>(adobe.size())));
  }
  return decide_png_gamma(*tag.png_gamma, tag.png_primaries);
}

constexpr std::size_t kCacheEntries = 32;

}  // namespace

SrgbConversion::~SrgbConversion() {
  cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

void SrgbConversion::apply(std::uint8_t* rgb, std::size_t pixels) const {
  // LittleCMS converts in place when both sides have the same layout. Its count is 32-bit.
  constexpr std::size_t kChunk = 1u << 20;
  for (std::size_t done = 0; done < pixels; done += kChunk) {
    const std::size_t n = std::min(kChunk, pixels - done);
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), rgb + 3 * done, rgb + 3 * done,
                   static_cast<cmsUInt32Number>(n));
  }
}

ColourDecision decide_colour(const ColourTag& tag) {
  if (tag.icc.empty()) {
    if (tag.icc_damaged) return fallback("endommagé");
    if (tag.png_srgb) return {};
    if (!tag.exif_adobe_rgb && !tag.png_gamma) return {};
  }
  static std::mutex lock;
  static std::map<std::string, ColourDecision> cache;
  const std::string key = cache_key(tag);
  std::lock_guard guard(lock);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  if (cache.size() >= kCacheEntries) cache.clear();
  return cache.emplace(key, decide_uncached(tag)).first->second;
}

std::span<const std::uint8_t> srgb_icc_profile() {
  static const std::vector<std::uint8_t> bytes = make_srgb_profile();
  return bytes;
}

std::span<const std::uint8_t> adobe_rgb_icc_profile() {
  static const std::vector<std::uint8_t> bytes = make_adobe_profile();
  return bytes;
}

}  // namespace trevane::develop
