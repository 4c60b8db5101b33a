// Colour of the flat inputs: what a JPEG, PNG or WebP file says about its pixels (an embedded ICC
// profile, PNG's sRGB / gAMA / cHRM chunks, the EXIF marker of an Adobe RGB camera file) and the
// LittleCMS conversion that brings them to sRGB as they are decoded, before any correction reads
// them. Every correction and the output assume sRGB; a photo shot in Adobe RGB developed as if it
// were sRGB comes out dull and shifted.
//
// A profile that cannot be used (unreadable, not RGB, a device link) never fails a photo: the
// pixels are taken as sRGB and the decision carries one warning for the log. Conversions are
// built once per distinct profile and shared by every thread that decodes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace trevane::develop {

// CIE xy chromaticities of a PNG cHRM chunk: white point, then red, green and blue primaries.
struct Chromaticities {
  double white_x, white_y, red_x, red_y, green_x, green_y, blue_x, blue_y;
};

// What a file declares about its pixels' colour, as its decoder found it.
struct ColourTag {
  std::vector<std::uint8_t> icc;    // embedded ICC profile; empty when the file carries none
  bool icc_damaged = false;         // a profile was announced but could not be put together
  bool exif_adobe_rgb = false;      // EXIF says Adobe RGB (used only when there is no profile)
  bool png_srgb = false;            // PNG sRGB chunk
  std::optional<double> png_gamma;  // PNG gAMA: the file gamma (0.45455 for 1 / 2.2)
  std::optional<Chromaticities> png_primaries;  // PNG cHRM
};

// A prepared conversion of interleaved 8-bit RGB to sRGB. Safe to apply from several threads.
class SrgbConversion {
 public:
  explicit SrgbConversion(void* transform) : transform_(transform) {}
  ~SrgbConversion();
  SrgbConversion(const SrgbConversion&) = delete;
  SrgbConversion& operator=(const SrgbConversion&) = delete;

  // Converts `pixels` RGB triples in place.
  void apply(std::uint8_t* rgb, std::size_t pixels) const;

 private:
  void* transform_;  // cmsHTRANSFORM
};

struct ColourDecision {
  // Absent when the pixels are sRGB already (no tag, an sRGB profile) or are taken as such.
  std::shared_ptr<const SrgbConversion> conversion;
  // French text for the log when a declared colour space could not be used.
  std::optional<std::string> warning;
};

// Decides how the pixels of a file with this tag reach sRGB. Never throws for a bad profile.
ColourDecision decide_colour(const ColourTag& tag);

// The small sRGB profile the output JPEGs carry, built once.
std::span<const std::uint8_t> srgb_icc_profile();
// An Adobe RGB (1998) profile (D65 white, its primaries, gamma 563/256), built once; used for
// files that say Adobe RGB without carrying a profile.
std::span<const std::uint8_t> adobe_rgb_icc_profile();

// Largest embedded profile looked at; larger ones are treated as damaged.
inline constexpr std::size_t MAX_ICC_BYTES = 4u << 20;

}  // namespace trevane::develop
