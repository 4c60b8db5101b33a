// Camera RAW files through LibRaw: the full decode with the engine's fixed output parameters, and
// the camera's embedded JPEG preview. Each call owns its LibRaw object (the thread-safe build),
// since two develop workers and the preview decode at the same time.
//
// Every crop the file declares is applied, so that no border of black or unprocessed sensor
// values reaches the photo.
//
// LibRaw reports damaged data through a callback and carries on with zeros; the callback here
// records it so that a truncated file fails with a clear message instead of developing into a
// photo with a black band.
#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "develop/image_io.hpp"

namespace trevane::develop {
namespace fs = std::filesystem;

namespace {

struct RawSession {
  std::unique_ptr<LibRaw> raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  bool data_error = false;

  RawSession() { raw->set_dataerror_handler(&RawSession::on_data_error, this); }
  ~RawSession() { raw->recycle(); }
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;

  static void on_data_error(void* self, const char*, const int) {
    static_cast<RawSession*>(self)->data_error = true;
  }
};

struct ProcessedImage {
  libraw_processed_image_t* ptr = nullptr;
  ~ProcessedImage() { LibRaw::dcraw_clear_mem(ptr); }
};

std::string display_name(const fs::path& path) {
  return path.filename().string();
}

std::string raw_reason(int code) {
  switch (code) {
    case LIBRAW_FILE_UNSUPPORTED:
      return "format non reconnu";
    case LIBRAW_UNSUFFICIENT_MEMORY:
    case LIBRAW_MEMPOOL_OVERFLOW:
      return "mémoire insuffisante";
    case LIBRAW_TOO_BIG:
      return "image trop grande";
    case LIBRAW_IO_ERROR:
    case LIBRAW_DATA_ERROR:
    case LIBRAW_CANCELLED_BY_CALLBACK:
      return "fichier tronqué ou endommagé";
    default:
      return "erreur de décodage";
  }
}

[[noreturn]] void raw_fail(const fs::path& path, const std::string& reason) {
  throw ImageError(base::ErrorCode::unreadable,
                   "RAW illisible (" + reason + ") : " + display_name(path));
}

void check_readable(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec)
    throw ImageError(base::ErrorCode::not_found, "Fichier introuvable : " + display_name(path));
  if (size == 0)
    throw ImageError(base::ErrorCode::unreadable, "Fichier vide : " + display_name(path));
}

// The embedded preview as LibRaw hands it out. For a JPEG that carries no EXIF of its own,
// LibRaw adds a small EXIF segment built from the RAW's metadata, so the preview's EXIF is the
// best record of the shot either way.
std::optional<std::vector<std::uint8_t>> preview_jpeg(LibRaw& raw) {
  if (raw.unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
  if (raw.imgdata.thumbnail.tformat != LIBRAW_THUMBNAIL_JPEG) return std::nullopt;
  int err = 0;
  ProcessedImage thumb{raw.dcraw_make_mem_thumb(&err)};
  if (!thumb.ptr || err != LIBRAW_SUCCESS || thumb.ptr->type != LIBRAW_IMAGE_JPEG)
    return std::nullopt;
  return std::vector<std::uint8_t>(thumb.ptr->data, thumb.ptr->data + thumb.ptr->data_size);
}

// Linear 16-bit output: the fixed gain and the BT.709 curve are applied here, in one table (see
// to_image), rather than by LibRaw, whose curve would be applied before the gain is known.
void set_output_parameters(libraw_output_params_t& p, bool half_size) {
  p.use_camera_wb = 1;
  p.no_auto_bright = 1;
  p.output_bps = 16;
  p.output_color = 1;
  p.highlight = 2;
  p.gamm[0] = 1.0;
  p.gamm[1] = 1.0;
  p.half_size = half_size ? 1 : 0;
}

// With a highlight mode other than clipping, LibRaw divides every white-balance multiplier by the
// largest, so that no channel clips before the highlights are blended: the whole picture comes
// out darker by that ratio (0.7 to 1.1 EV under daylight or tungsten), and darker the warmer the
// light. Multiplying it back gives every photo the same exposure whatever its white balance;
// never above 1 overall, so the blended highlights stay below the white level.
float exposure_gain(const libraw_colordata_t& color) {
  float smallest = 1.0f;
  for (int c = 0; c < 4; ++c)
    if (color.pre_mul[c] > 0.0f) smallest = std::min(smallest, color.pre_mul[c]);
  return std::min(RAW_DECODE_GAIN / smallest, 1.0f);
}

double bt709_encode(double linear) {
  return linear < 0.018 ? 4.5 * linear : 1.099 * std::pow(linear, 0.45) - 0.099;
}

Image to_image(const libraw_processed_image_t& mem, float gain) {
  // Every 16-bit value through the gain and the curve once, instead of a power per sample.
  std::vector<float> table(65536);
  for (std::size_t v = 0; v < table.size(); ++v)
    table[v] = static_cast<float>(bt709_encode(double(v) / 65535.0 * gain));
  const int w = mem.width, h = mem.height, colors = mem.colors;
  Image out(w, h, uninitialised);
  const auto* src = reinterpret_cast<const std::uint16_t*>(mem.data);
  float* dst = out.data();
  const std::size_t n = out.pixel_count();
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) dst[3 * i + c] = table[src[i * colors + (colors == 3 ? c : 0)]];
  }
  return out;
}

// A rectangle of pixels: columns x..x+w-1, rows y..y+h-1.
struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The picture area the file declares, in LibRaw's visible frame at full size before any turn: a
// DNG's DefaultCrop (relative to its active area, which LibRaw's margins already remove), or the
// image area of the camera's own sensor description. Outside it the sensor's edge rows and columns
// hold black or unprocessed values: a border no photo should show.
std::optional<PixelRect> declared_area(LibRaw& raw, const fs::path& path) {
  const auto& s = raw.imgdata.sizes;
  std::optional<PixelRect> area;
  if (raw.imgdata.idata.dng_version != 0) {
    if (const auto crop = dng_default_crop(path)) {
      const auto [x, y, w, h] = *crop;
      const int x0 = static_cast<int>(std::ceil(x)), y0 = static_cast<int>(std::ceil(y));
      area = PixelRect{x0, y0, static_cast<int>(std::floor(x + w)) - x0,
                       static_cast<int>(std::floor(y + h)) - y0};
    }
  } else if (!raw.is_fuji_rotated()) {
    const auto& inset = s.raw_inset_crop;
    if (inset.cwidth > 0 && inset.cheight > 0 && inset.cleft != 0xFFFF && inset.ctop != 0xFFFF)
      area = PixelRect{inset.cleft - s.left_margin, inset.ctop - s.top_margin, inset.cwidth,
                       inset.cheight};
  }
  if (!area) return std::nullopt;
  const int x0 = std::max(area->x, 0), y0 = std::max(area->y, 0);
  const int x1 = std::min(area->x + area->w, int{s.width});
  const int y1 = std::min(area->y + area->h, int{s.height});
  if (x1 - x0 < 2 || y1 - y0 < 2) return std::nullopt;  // nonsense: keep the whole frame
  if (x0 == 0 && y0 == 0 && x1 == s.width && y1 == s.height) return std::nullopt;
  return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

// The declared area in the picture LibRaw hands out: halved with the half-size decode (only the
// pixels wholly inside), then turned as LibRaw turns the picture by its flip (bit 4 swaps rows
// and columns, then bit 2 mirrors the rows and bit 1 the columns of the unturned frame).
// `sizes` as LibRaw gives them before processing (which halves them in a half-size decode).
std::optional<PixelRect> area_in_output(PixelRect a, const libraw_image_sizes_t& sizes, int flip,
                                        bool half, int out_w, int out_h) {
  const bool swap = (flip & 4) != 0;
  const int iw = swap ? out_h : out_w, ih = swap ? out_w : out_h;
  // The visible frame's size as LibRaw scales it; a picture of any other size (pixels stretched
  // to square) is kept whole rather than cut in the wrong place.
  const int shrink = half ? 1 : 0;
  if (iw != (sizes.width + shrink) >> shrink || ih != (sizes.height + shrink) >> shrink)
    return std::nullopt;
  if (half) {
    const int x1 = (a.x + a.w) / 2, y1 = (a.y + a.h) / 2;
    a.x = (a.x + 1) / 2;
    a.y = (a.y + 1) / 2;
    a.w = x1 - a.x;
    a.h = y1 - a.y;
  }
  if (a.x + a.w > iw || a.y + a.h > ih || a.w < 1 || a.h < 1) return std::nullopt;
  if (flip & 1) a.x = iw - a.x - a.w;
  if (flip & 2) a.y = ih - a.y - a.h;
  if (swap) a = PixelRect{a.y, a.x, a.h, a.w};
  return a;
}

Image cropped(const Image& img, const PixelRect& r) {
  Image out(r.w, r.h, uninitialised);
  for (int y = 0; y < r.h; ++y)
    std::memcpy(out.row(y), img.row(r.y + y) + 3 * r.x, sizeof(float) * 3 * r.w);
  return out;
}

}  // namespace

Loaded load_raw(const fs::path& path, bool half_size) {
  check_readable(path);
  RawSession s;
  LibRaw& raw = *s.raw;
  if (int rc = raw.open_file(path.c_str()); rc != LIBRAW_SUCCESS) raw_fail(path, raw_reason(rc));

  const auto& sizes = raw.imgdata.sizes;
  const std::uint64_t out_w = half_size ? (sizes.width + 1u) / 2u : sizes.width;
  const std::uint64_t out_h = half_size ? (sizes.height + 1u) / 2u : sizes.height;
  if (out_w == 0 || out_h == 0) raw_fail(path, "dimensions nulles");
  if (out_w * out_h > MAX_PIXELS)
    throw ImageError(base::ErrorCode::too_large, "Image trop grande (" + std::to_string(out_w) +
                                                     " × " + std::to_string(out_h) +
                                                     " pixels) : " + display_name(path));

  Loaded out;
  out.source = Source::raw;
  // A damaged preview must not fail a RAW whose sensor data is intact.
  if (auto jpeg = preview_jpeg(raw)) out.exif = copy_exif(*jpeg, out.exif_warning);
  s.data_error = false;

  if (int rc = raw.unpack(); rc != LIBRAW_SUCCESS) raw_fail(path, raw_reason(rc));
  if (s.data_error) raw_fail(path, "fichier tronqué ou endommagé");
  const auto area = declared_area(raw, path);
  const libraw_image_sizes_t full_sizes = raw.imgdata.sizes;
  set_output_parameters(raw.imgdata.params, half_size);
  if (int rc = raw.dcraw_process(); rc != LIBRAW_SUCCESS) raw_fail(path, raw_reason(rc));

  int err = 0;
  ProcessedImage mem{raw.dcraw_make_mem_image(&err)};
  if (!mem.ptr || err != LIBRAW_SUCCESS) raw_fail(path, raw_reason(err));
  if (mem.ptr->type != LIBRAW_IMAGE_BITMAP || mem.ptr->bits != 16 ||
      (mem.ptr->colors != 3 && mem.ptr->colors != 1))
    raw_fail(path, "sortie inattendue");
  out.image = to_image(*mem.ptr, exposure_gain(raw.imgdata.color));
  if (area) {
    if (const auto r = area_in_output(*area, full_sizes, raw.imgdata.sizes.flip, half_size,
                                      out.image.width(), out.image.height());
        r && (r->w != out.image.width() || r->h != out.image.height()))
      out.image = cropped(out.image, *r);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> raw_embedded_jpeg(const fs::path& path) {
  try {
    std::error_code ec;
    if (fs::file_size(path, ec) == 0 || ec) return std::nullopt;
    RawSession s;
    if (s.raw->open_file(path.c_str()) != LIBRAW_SUCCESS) return std::nullopt;
    return preview_jpeg(*s.raw);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Loaded> load_raw_embedded(const fs::path& path) {
  // Previews smaller than this are thumbnails for the camera's screen, not a rendition to sell.
  constexpr int kMinLongSide = 2000;
  try {
    const auto jpeg = raw_embedded_jpeg(path);
    if (!jpeg) return std::nullopt;
    Decoded8 decoded = decode_jpeg(*jpeg);
    const int orientation = decoded.exif ? exif_orientation(*decoded.exif) : 1;
    // Turning a picture does not change its longer side.
    if (std::max(decoded.image.width(), decoded.image.height()) < kMinLongSide) return std::nullopt;
    Loaded out;
    out.image = upright_float(decoded.image, orientation);
    if (decoded.exif) out.exif = copy_exif(*decoded.exif, out.exif_warning);
    out.colour_warning = std::move(decoded.colour_warning);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace trevane::develop
