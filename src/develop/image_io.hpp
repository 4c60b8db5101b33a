// Decoding of the photo files the system develops and encoding of its JPEG output. Loaders return
// upright RGB pixels and the sanitised EXIF; errors carry a French message the agent can store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error_code.hpp"
#include "develop/exif.hpp"
#include "develop/image.hpp"
#include "develop/orientation.hpp"

namespace trevane::develop {

struct DevelopOptions;

// A file that cannot be read or decoded, or an output that cannot be written: the code says
// which (the agent pauses for a full disk and marks an unreadable photo), the message says it in
// French to the photographer.
class ImageError : public base::CodedError {
 public:
  using base::CodedError::CodedError;
};

// LibRaw maps the sensor's white level to 1, where a normally exposed grey card lands near 0.12;
// the tone engines' fixed RAW gain of +2.2 EV put that card 1.5 EV above middle grey, so RAWs
// came out bright, with their light tones merged and clipped (a ColorChecker's white and light
// grey at L* 95 / 91) whenever LibRaw had not darkened them for its highlight blending. The
// decoder gives 1.6 EV less and undoes that darkening (raw_io.cpp): +0.6 EV in all, about the
// scene exposure the desktop raw developers start from (darktable: +0.7 EV), and the engines'
// own metering decides per photo from there; the tenth below darktable's keeps a dark room's
// lamps, which that metering lifts, from clipping more than darktable's rendering does.
inline constexpr float RAW_DECODE_GAIN = 0.32987698f;  // 2^-1.6, on linear light

// Largest pixel count a decoder accepts (a header claiming more is refused before allocating).
inline constexpr std::uint64_t MAX_PIXELS = 200'000'000;
// Largest pixel count a PNG is decoded at (a 50-megapixel camera's frame); a larger one comes as
// the averages of the smallest square blocks that fit it, decoded row by row (image_io.cpp says
// why), and an interlaced one is refused.
inline constexpr std::uint64_t PNG_PIXEL_BUDGET = 50'000'000;

struct Decoded8 {
  Image8 image;                   // sRGB: converted from the colour space the file declares
  std::optional<ExifBlock> exif;  // as stored in the file, not yet sanitised
  // Set when the file declared a colour space that could not be used (the pixels are then taken
  // as sRGB): one line for the log, never a failure.
  std::optional<std::string> colour_warning;
};

struct Loaded {
  Image image;                    // upright, nominally in [0, 1]
  std::optional<ExifBlock> exif;  // sanitised
  Source source = Source::display_referred;
  // The decoded 8-bit pixels `image` was converted from, when it is exactly their conversion:
  // quantise(image) gives them back, without reading the float image again. With
  // Keep::pixels8_only, `image` is empty and these are the photo.
  std::optional<Image8> pixels8;
  std::optional<std::string> colour_warning;  // as Decoded8's
  // The source carried EXIF that could not be read or rewritten, so the photo leaves without its
  // camera's data (French, for the log).
  std::optional<std::string> exif_warning;
};

bool is_raw(const std::filesystem::path& path);
bool is_image(const std::filesystem::path& path);

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// Flat decoders: RGB 8-bit (grey replicated, palette expanded, alpha dropped), not yet oriented,
// converted to sRGB from the embedded ICC profile (JPEG APP2, PNG iCCP, WebP ICCP), PNG's
// sRGB / gAMA / cHRM chunks or the EXIF Adobe RGB marker, in that order of precedence.
Decoded8 decode_jpeg(std::span<const std::uint8_t> bytes);
Decoded8 decode_png(std::span<const std::uint8_t> bytes);
Decoded8 decode_webp(std::span<const std::uint8_t> bytes);
// Picks the decoder from the content's signature. With `at_least_side` > 0 a JPEG is decoded at
// the smallest of libjpeg's DCT scales (eighths) whose longer side still reaches it.
Decoded8 decode_flat(std::span<const std::uint8_t> bytes, int at_least_side = 0);

struct ImageSize {
  int width = 0;
  int height = 0;
};
// The size a JPEG, PNG or WebP header declares, read without decoding (nor allocating) the
// pixels, so a caller that needs one exact size can refuse anything else cheaply.
ImageSize peek_size(std::span<const std::uint8_t> bytes);

// With max_side > 0, the image comes reduced by fit_max_side for a caller that needs it no larger
// (a JPEG is then reduced as it is decoded, a PNG or WebP as it is converted).
// With Keep::pixels8_only a file loaded whole comes as its 8-bit pixels alone (`image` left empty),
// for a caller that reads them until it knows which part it needs as floats: a 24-megapixel
// photo's float copy alone is 288 MB. A reduced image still comes as floats. With
// Keep::floats_only the 8-bit pixels are not kept, and an upright JPEG or PNG is converted row by
// row as it is decoded: no 8-bit copy of the photo is ever whole in memory.
enum class Keep { floats, pixels8_only, floats_only };
Loaded load_flat(const std::filesystem::path& path, int max_side = 0, Keep keep = Keep::floats);
Loaded load_raw(const std::filesystem::path& path, bool half_size);
// The camera's embedded JPEG when it is a JPEG of at least 2000 px on its longer side.
std::optional<Loaded> load_raw_embedded(const std::filesystem::path& path);
Loaded load_image(const std::filesystem::path& path, const DevelopOptions& options,
                  int max_side = 0, Keep keep = Keep::floats);

// Embedded preview of a RAW file when it is a JPEG; absent otherwise or on any error.
std::optional<std::vector<std::uint8_t>> raw_embedded_jpeg(const std::filesystem::path& path);

// Baseline JPEG, standard tables scaled by quality, optimised Huffman, 4:2:0, optional EXIF and
// ICC profile (APP2 segments, after the EXIF).
std::vector<std::uint8_t> encode_jpeg(const Image8& img, int quality,
                                      const std::optional<ExifBlock>& exif,
                                      std::span<const std::uint8_t> icc = {});

// Lossless 8-bit RGB PNG, no metadata.
std::vector<std::uint8_t> encode_png(const Image8& img);

// Lossy WebP of the given quality (0..100), no metadata.
std::vector<std::uint8_t> encode_webp(const Image8& img, float quality);

// base::write_file_atomic (a temporary name in the destination's folder, created as needed,
// flushed to the disk, then renamed: neither a crash nor a power cut leaves a half-written file
// under the final name), its failure said as an ImageError: disk full, access denied, or plain.
void write_file_atomic(const std::filesystem::path& dest, std::span<const std::uint8_t> bytes);

// Whether the file holds a whole JPEG: not empty, the start-of-image marker first, the
// end-of-image marker last, and a header the decoder reads. An export cut short (a full disk, a
// power cut, an editor that emptied it) fails it; its pixels are not decoded.
bool is_whole_jpeg(const std::filesystem::path& path);

}  // namespace trevane::develop
