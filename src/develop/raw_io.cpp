// Camera RAW files through LibRaw: the full decode with the engine's fixed output parameters, and
// the camera's embedded JPEG preview. Each call owns its LibRaw object (the thread-safe build),
// since two develop workers and the preview decode at the same time.
//
// LibRaw reports damaged data through a callback and carries on with zeros; the callback here
// records it so that a truncated file fails with a clear message instead of developing into a
// photo with a black band.
#include <libraw/libraw.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>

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
  throw ImageError("RAW illisible (" + reason + ") : " + display_name(path));
}

void check_readable(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw ImageError("Fichier introuvable : " + display_name(path));
  if (size == 0) throw ImageError("Fichier vide : " + display_name(path));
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

void set_output_parameters(libraw_output_params_t& p, bool half_size) {
  p.use_camera_wb = 1;
  p.no_auto_bright = 1;
  p.output_bps = 16;
  p.output_color = 1;
  p.highlight = 2;
  p.exp_correc = 1;
  p.exp_shift = 1.0f;
  p.exp_preser = 1.0f;
  p.half_size = half_size ? 1 : 0;
}

Image to_image(const libraw_processed_image_t& mem) {
  const int w = mem.width, h = mem.height, colors = mem.colors;
  Image out(w, h);
  const auto* src = reinterpret_cast<const std::uint16_t*>(mem.data);
  float* dst = out.data();
  const std::size_t n = out.pixel_count();
  constexpr float scale = 1.0f / 65535.0f;
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c)
      dst[3 * i + c] = static_cast<float>(src[i * colors + (colors == 3 ? c : 0)]) * scale;
  }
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
    throw ImageError("Image trop grande (" + std::to_string(out_w) + " × " + std::to_string(out_h) +
                     " pixels) : " + display_name(path));

  Loaded out;
  out.source = Source::raw;
  // A damaged preview must not fail a RAW whose sensor data is intact.
  if (auto jpeg = preview_jpeg(raw)) out.exif = sanitize_exif(*jpeg);
  s.data_error = false;

  if (int rc = raw.unpack(); rc != LIBRAW_SUCCESS) raw_fail(path, raw_reason(rc));
  if (s.data_error) raw_fail(path, "fichier tronqué ou endommagé");
  set_output_parameters(raw.imgdata.params, half_size);
  if (int rc = raw.dcraw_process(); rc != LIBRAW_SUCCESS) raw_fail(path, raw_reason(rc));

  int err = 0;
  ProcessedImage mem{raw.dcraw_make_mem_image(&err)};
  if (!mem.ptr || err != LIBRAW_SUCCESS) raw_fail(path, raw_reason(err));
  if (mem.ptr->type != LIBRAW_IMAGE_BITMAP || mem.ptr->bits != 16 ||
      (mem.ptr->colors != 3 && mem.ptr->colors != 1))
    raw_fail(path, "sortie inattendue");
  out.image = to_image(*mem.ptr);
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
    if (decoded.exif) out.exif = sanitize_exif(*decoded.exif);
    out.colour_warning = std::move(decoded.colour_warning);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace trevane::develop
