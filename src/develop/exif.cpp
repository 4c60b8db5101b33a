// EXIF blocks through Exiv2. A block comes in as a JPEG APP1 payload, a bare TIFF structure (PNG
// eXIf, WebP EXIF) or a whole JPEG file, and always leaves as a freshly encoded APP1 payload that
// holds only the primary, EXIF and GPS directories with tags the EXIF standard defines. Camera
// makernotes are the usual source of broken offsets and private data, so they never pass.
//
// Exiv2 throws on malformed input and keeps process-wide state (its log handler, tag tables built
// on first use); every call goes through one lock and one catch-all so that EXIF can never make a
// photo fail or bring the process down. Blocks are small, so the lock costs nothing measurable.
#include "develop/exif.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace trevane::develop {
namespace {

constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

std::mutex& exiv2_mutex() {
  static std::mutex m;
  return m;
}

// Exiv2 reports every oddity of real camera files on stderr; none of it is actionable here.
void mute_exiv2_log() {
  static std::once_flag once;
  std::call_once(once, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
}

bool starts_with(std::span<const std::uint8_t> data, const std::uint8_t* prefix, std::size_t n) {
  return data.size() >= n && std::memcmp(data.data(), prefix, n) == 0;
}

bool is_tiff(std::span<const std::uint8_t> d) {
  static const std::uint8_t le[4] = {'I', 'I', 42, 0};
  static const std::uint8_t be[4] = {'M', 'M', 0, 42};
  return starts_with(d, le, 4) || starts_with(d, be, 4);
}

// The TIFF payload of the first APP1 "Exif" segment of a JPEG stream, or empty.
std::span<const std::uint8_t> jpeg_exif_payload(std::span<const std::uint8_t> d) {
  std::size_t i = 2;
  while (i + 4 <= d.size()) {
    if (d[i] != 0xFF) break;
    const std::uint8_t marker = d[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // image data starts: no metadata after this
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    const std::size_t len = (static_cast<std::size_t>(d[i + 2]) << 8) | d[i + 3];
    if (len < 2 || i + 2 + len > d.size()) break;
    auto segment = d.subspan(i + 4, len - 2);
    if (marker == 0xE1 && starts_with(segment, kExifHeader, 6)) return segment.subspan(6);
    i += 2 + len;
  }
  return {};
}

// The TIFF structure inside any of the accepted forms, or empty when there is none.
std::span<const std::uint8_t> tiff_payload(std::span<const std::uint8_t> source) {
  if (starts_with(source, kExifHeader, 6)) return source.subspan(6);
  if (is_tiff(source)) return source;
  if (source.size() >= 4 && source[0] == 0xFF && source[1] == 0xD8)
    return jpeg_exif_payload(source);
  return {};
}

// Caller holds the lock. False when the source holds no TIFF structure at all.
bool decode_locked(std::span<const std::uint8_t> source, Exiv2::ExifData& out) {
  const auto tiff = tiff_payload(source);
  if (tiff.size() < 8 || tiff.size() > 0xFFFFFFFFu) return false;
  Exiv2::ExifParser::decode(out, tiff.data(), static_cast<std::uint32_t>(tiff.size()));
  return true;
}

std::optional<ExifBlock> encode_locked(const Exiv2::ExifData& data) {
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, nullptr, 0, Exiv2::littleEndian, data);
  if (blob.empty()) return std::nullopt;
  ExifBlock out(std::begin(kExifHeader), std::end(kExifHeader));
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

// Primary-image tags the EXIF standard lists for a compressed primary image. The TIFF layout
// tags (strips, tiles, bit depth, compression) describe the container, not the photo, and would
// be wrong once the pixels live in a new JPEG.
const std::set<std::uint16_t> kPrimaryTags = {
    0x010E,  // ImageDescription
    0x010F,  // Make
    0x0110,  // Model
    0x0112,  // Orientation
    0x011A,  // XResolution
    0x011B,  // YResolution
    0x0128,  // ResolutionUnit
    0x012D,  // TransferFunction
    0x0131,  // Software
    0x0132,  // DateTime
    0x013B,  // Artist
    0x013E,  // WhitePoint
    0x013F,  // PrimaryChromaticities
    0x0211,  // YCbCrCoefficients
    0x0213,  // YCbCrPositioning
    0x0214,  // ReferenceBlackWhite
    0x8298,  // Copyright
};

// Exiv2's own tables for the EXIF and GPS directories are the standard's tag lists (unknown tags
// show up with a numeric name). The pointers are rebuilt by the encoder.
bool known_in(const char* group, std::uint16_t tag) {
  for (const Exiv2::TagInfo* t = Exiv2::ExifTags::tagList(group); t && t->tag_ != 0xFFFF; ++t)
    if (t->tag_ == tag) return true;
  return false;
}

bool kept(const Exiv2::Exifdatum& d) {
  const std::string group = d.groupName();
  const std::uint16_t tag = d.tag();
  if (group == "Image") return kPrimaryTags.count(tag) > 0;
  if (group == "Photo") return tag != 0x927C && tag != 0xA005 && known_in("Photo", tag);
  if (group == "GPSInfo") return known_in("GPSInfo", tag);
  return false;  // thumbnail IFD1, interoperability, makernote groups, sub-images
}

template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  mute_exiv2_log();
  std::lock_guard<std::mutex> lock(exiv2_mutex());
  try {
    return f();
  } catch (...) {
    return {};
  }
}

std::optional<double> rational_value(const Exiv2::ExifData& data, const Exiv2::ExifKey& key) {
  auto it = data.findKey(key);
  if (it == data.end() || it->count() == 0) return std::nullopt;
  const Exiv2::Rational r = it->toRational(0);
  if (r.second == 0) return std::nullopt;
  return static_cast<double>(r.first) / static_cast<double>(r.second);
}

std::optional<double> first_number(const Exiv2::ExifData& data, const Exiv2::ExifKey& key) {
  auto it = data.findKey(key);
  if (it == data.end() || it->count() == 0) return std::nullopt;
  return static_cast<double>(it->toLong(0));
}

}  // namespace

std::optional<ExifBlock> sanitize_exif(std::span<const std::uint8_t> source) {
  return guarded([&]() -> std::optional<ExifBlock> {
    Exiv2::ExifData parsed;
    // A structure cut short decodes to nothing; an output holding only Orientation would pass it
    // off as EXIF.
    if (!decode_locked(source, parsed) || parsed.empty()) return std::nullopt;

    Exiv2::ExifData clean;
    for (const auto& d : parsed)
      if (kept(d)) clean.add(d);

    clean["Exif.Image.Orientation"] = static_cast<std::uint16_t>(1);
    // The pixels that go out with this block are sRGB, whatever the camera recorded.
    clean["Exif.Photo.ColorSpace"] = static_cast<std::uint16_t>(1);

    auto dt = clean.findKey(Exiv2::ExifKey("Exif.Image.DateTime"));
    if (dt != clean.end() &&
        clean.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal")) == clean.end()) {
      const std::string when = dt->toString();
      clean["Exif.Photo.DateTimeOriginal"] = when;
      if (clean.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeDigitized")) == clean.end())
        clean["Exif.Photo.DateTimeDigitized"] = when;
    }
    clean.sortByKey();
    return encode_locked(clean);
  });
}

std::optional<ExifBlock> copy_exif(std::span<const std::uint8_t> source,
                                   std::optional<std::string>& warning) {
  auto block = sanitize_exif(source);
  if (!block && !tiff_payload(source).empty())
    warning = "données EXIF de l'original illisibles — photo exportée sans elles";
  return block;
}

ExifBlock srgb_exif() {
  // Built once: every export of a photo without EXIF takes a copy.
  static const ExifBlock block = [] {
    auto encoded = guarded([]() -> std::optional<ExifBlock> {
      Exiv2::ExifData data;
      data["Exif.Photo.ColorSpace"] = static_cast<std::uint16_t>(1);
      return encode_locked(data);
    });
    // Encoding one short tag fails only short of memory; the photo then goes out without EXIF.
    return encoded ? std::move(*encoded) : ExifBlock{};
  }();
  return block;
}

ExifBlock update_exif_size(const ExifBlock& block, int width, int height) {
  auto updated = guarded([&]() -> std::optional<ExifBlock> {
    Exiv2::ExifData data;
    if (!decode_locked(block, data)) return std::nullopt;
    data["Exif.Photo.PixelXDimension"] = static_cast<std::uint32_t>(width);
    data["Exif.Photo.PixelYDimension"] = static_cast<std::uint32_t>(height);
    return encode_locked(data);
  });
  return updated ? std::move(*updated) : block;
}

std::optional<double> exif_bv(const std::optional<ExifBlock>& block) {
  if (!block || block->empty()) return std::nullopt;
  return guarded([&]() -> std::optional<double> {
    Exiv2::ExifData data;
    if (!decode_locked(*block, data)) return std::nullopt;
    const auto t = rational_value(data, Exiv2::ExifKey("Exif.Photo.ExposureTime"));
    const auto n = rational_value(data, Exiv2::ExifKey("Exif.Photo.FNumber"));
    auto iso = first_number(data, Exiv2::ExifKey("Exif.Photo.ISOSpeedRatings"));
    if (!iso || *iso == 0.0) iso = first_number(data, Exiv2::ExifKey(0x8832, "Photo"));
    if (!t || !n || !iso) return std::nullopt;
    if (!(*t > 0.0) || !(*n > 0.0) || !(*iso > 0.0)) return std::nullopt;
    const double bv = std::log2(*n * *n / *t) - std::log2(*iso / 3.125);
    if (!std::isfinite(bv)) return std::nullopt;
    return bv;
  });
}

namespace {

bool contains(std::span<const std::uint8_t> data, std::span<const std::uint8_t> pattern) {
  return std::search(data.begin(), data.end(), pattern.begin(), pattern.end()) != data.end();
}

// Either marker leaves its bytes in the block: the index "R03" in ASCII, or the ColorSpace entry
// (tag 0xA001, one SHORT) holding 2, in either byte order. Looking for them first spares the
// full parse, which a camera's makernote makes costly, on every other photo.
bool may_declare_adobe_rgb(std::span<const std::uint8_t> block) {
  static const std::uint8_t r03[4] = {'R', '0', '3', 0};
  static const std::uint8_t two_le[10] = {0x01, 0xA0, 3, 0, 1, 0, 0, 0, 2, 0};
  static const std::uint8_t two_be[10] = {0xA0, 0x01, 0, 3, 0, 0, 0, 1, 0, 2};
  return contains(block, r03) || contains(block, two_le) || contains(block, two_be);
}

}  // namespace

bool exif_declares_adobe_rgb(std::span<const std::uint8_t> block) {
  if (!may_declare_adobe_rgb(block)) return false;
  const auto adobe = guarded([&]() -> std::optional<bool> {
    Exiv2::ExifData data;
    if (!decode_locked(block, data)) return std::nullopt;
    auto space = data.findKey(Exiv2::ExifKey("Exif.Photo.ColorSpace"));
    if (space == data.end() || space->count() == 0) return false;
    const long value = space->toLong(0);
    if (value == 2) return true;
    if (value != 0xFFFF) return false;
    auto index = data.findKey(Exiv2::ExifKey("Exif.Iop.InteroperabilityIndex"));
    return index != data.end() && index->toString().rfind("R03", 0) == 0;
  });
  return adobe.value_or(false);
}

namespace {

// The directory of the full-resolution raw image: NewSubfileType 0, IFD0 in a CinemaDNG, a
// SubIFD beside a preview in most converters' files.
std::optional<std::array<double, 4>> raw_ifd_crop(const Exiv2::ExifData& data) {
  for (int i = 0; i <= 9; ++i) {
    const std::string group = i == 0 ? "Image" : "SubImage" + std::to_string(i);
    auto kind = data.findKey(Exiv2::ExifKey("Exif." + group + ".NewSubfileType"));
    if (kind != data.end() && kind->count() > 0 && kind->toLong(0) != 0) continue;
    auto origin = data.findKey(Exiv2::ExifKey("Exif." + group + ".DefaultCropOrigin"));
    auto size = data.findKey(Exiv2::ExifKey("Exif." + group + ".DefaultCropSize"));
    if (size == data.end() || size->count() < 2) continue;
    std::array<double, 4> crop{0, 0, size->toFloat(0), size->toFloat(1)};
    if (origin != data.end() && origin->count() >= 2) {
      crop[0] = origin->toFloat(0);
      crop[1] = origin->toFloat(1);
    }
    return crop;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::array<double, 4>> dng_default_crop(const std::filesystem::path& dng) {
  return guarded([&]() -> std::optional<std::array<double, 4>> {
    auto image = Exiv2::ImageFactory::open(dng.string());
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    return raw_ifd_crop(image->exifData());
  });
}

int exif_orientation(std::span<const std::uint8_t> block) {
  const auto value = guarded([&]() -> std::optional<long> {
    Exiv2::ExifData data;
    if (!decode_locked(block, data)) return std::nullopt;
    auto it = data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (it == data.end() || it->count() == 0) return std::nullopt;
    return it->toLong(0);
  });
  return value && *value >= 1 && *value <= 8 ? static_cast<int>(*value) : 1;
}

}  // namespace trevane::develop
