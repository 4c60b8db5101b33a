// Flat-file codecs (JPEG and WebP here, PNG decoding in png_io.cpp, orientation in
// orientation.cpp), the format dispatch, the JPEG encoder of the output and the atomic file
// writer. Every decoder checks the size a header claims before allocating anything, and
// libjpeg / libpng report errors through setjmp handlers: their decode state lives on the heap,
// declared before setjmp, so that nothing an error skips over needs a destructor and nothing read
// after a longjmp sits in a clobbered register.
#include "develop/image_io.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "base/atomic_file.hpp"
#include "develop/colour_management.hpp"
#include "develop/flat_decode.hpp"
#include "develop/huffman_tally.hpp"
#include "develop/options.hpp"
#include "develop/parallel.hpp"
#include "develop/resample.hpp"

namespace trevane::develop {
namespace fs = std::filesystem;

namespace {

const char* const kRawExtensions[] = {".iiq", ".rw2", ".nef", ".cr2", ".srf", ".orf",
                                      ".dng", ".rwl", ".raw", ".arw", ".cr3", ".nrw",
                                      ".3fr", ".raf", ".crw", ".sr2", ".pef"};
const char* const kFlatExtensions[] = {".jpg", ".jpeg", ".png", ".webp"};

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

std::string display_name(const fs::path& path) {
  return path.filename().string();
}


// ---------------------------------------------------------------------------------------------
// JPEG

struct JpegErrorManager {
  // pub has to stay the first member: libjpeg holds a pointer to it, and jpeg_fail casts that
  // pointer back to the whole structure to reach jump and reason.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  const char* reason;
};

// Leaves libjpeg by jumping to the setjmp of the running codec; the decoders put reason into their
// ImageError. It is read after the jump, so callers pass string literals, which outlive it.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo, const char* reason) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  err->reason = reason;
  std::longjmp(err->jump, 1);
}

void jpeg_on_error(j_common_ptr cinfo) {
  jpeg_fail(cinfo, "JPEG corrompu");
}

// libjpeg only warns on damaged entropy data and fills the rest of the picture with grey. A
// developed photo with a grey lower half is worse than a clear error, so the warnings that mean
// lost pixels fail the decode; the ones about odd but harmless metadata are ignored.
void jpeg_on_message(j_common_ptr cinfo, int level) {
  // Level -1 marks a warning; 0 and above are trace messages, dropped here without being printed.
  if (level != -1) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
      jpeg_fail(cinfo, "JPEG tronqué");
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      jpeg_fail(cinfo, "JPEG corrompu");
    default:
      return;
  }
}

struct JpegDecodeState {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err{};
  Decoded8 out;
  std::vector<std::uint8_t> row;
  ColourDecision colour;
  ~JpegDecodeState() { jpeg_destroy_decompress(&cinfo); }
};

bool announces_icc(const jpeg_decompress_struct& cinfo) {
  static const char tag[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 2 && m->data_length >= 14 && std::memcmp(m->data, tag, 12) == 0)
      return true;
  return false;
}

// What the header says of the colour. Grey and CMYK pictures keep their own conversion: their
// profiles describe other data than the RGB rows the decoder hands out.
ColourTag jpeg_colour_tag(j_decompress_ptr cinfo, const std::optional<ExifBlock>& exif) {
  ColourTag tag;
  if (cinfo->jpeg_color_space == JCS_GRAYSCALE || cinfo->jpeg_color_space == JCS_CMYK ||
      cinfo->jpeg_color_space == JCS_YCCK)
    return tag;
  if (announces_icc(*cinfo)) {
    JOCTET* icc = nullptr;
    unsigned int len = 0;
    if (jpeg_read_icc_profile(cinfo, &icc, &len) && icc && len > 0)
      tag.icc.assign(icc, icc + len);
    else
      tag.icc_damaged = true;
    std::free(icc);
  }
  tag.exif_adobe_rgb = tag.icc.empty() && exif && exif_declares_adobe_rgb(*exif);
  return tag;
}

std::optional<ExifBlock> jpeg_exif_marker(const jpeg_decompress_struct& cinfo) {
  static const std::uint8_t header[6] = {'E', 'x', 'i', 'f', 0, 0};
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    // APP1 also carries XMP, so the six header bytes decide. A marker holding the header alone is
    // passed over, and the first match wins. The header stays at the front of the returned block.
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, header, 6) == 0)
      return ExifBlock(m->data, m->data + m->data_length);
  }
  return std::nullopt;
}

// Adobe writes CMYK JPEGs inverted; libjpeg cannot convert them to RGB itself.
void cmyk_row_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, int width, bool inverted) {
  for (int x = 0; x < width; ++x) {
    int c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    // From here 255 means no ink. Adding 127 before dividing by 255 rounds to the nearest value:
    // with c = 200 and k = 128 the product is 25600, and 25727 / 255 gives 100. Values stored the
    // plain way, c = 55 and k = 127, were flipped to that same pair above.
    rgb[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
    rgb[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    rgb[3 * x + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

bool has_prefix(std::span<const std::uint8_t> bytes, const void* prefix, std::size_t n,
                std::size_t offset = 0) {
  return bytes.size() >= offset + n && std::memcmp(bytes.data() + offset, prefix, n) == 0;
}

}  // namespace

void check_pixel_count(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0)
    throw ImageError(base::ErrorCode::unreadable, "Image illisible (dimensions nulles)");
  if (width * height > MAX_PIXELS)
    throw ImageError(base::ErrorCode::too_large, "Image trop grande (" + std::to_string(width) +
                                                     " × " + std::to_string(height) + " pixels)");
}

bool is_raw(const fs::path& path) {
  const std::string ext = lower_extension(path);
  return std::any_of(std::begin(kRawExtensions), std::end(kRawExtensions),
                     [&](const char* e) { return ext == e; });
}

bool is_image(const fs::path& path) {
  const std::string ext = lower_extension(path);
  return is_raw(path) || std::any_of(std::begin(kFlatExtensions), std::end(kFlatExtensions),
                                     [&](const char* e) { return ext == e; });
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::error_code ec;
  // A file behind a folder we may not enter is there all the same: the open below says why.
  if (!fs::exists(path, ec) && (!ec || ec == std::errc::no_such_file_or_directory))
    throw ImageError(base::ErrorCode::not_found, "Fichier introuvable : " + display_name(path));
  std::ifstream in(path, std::ios::binary);
  const int open_error = in ? 0 : errno;
  if (!in || fs::is_directory(path, ec))
    throw ImageError(base::code_of_errno(open_error, base::ErrorCode::unreadable),
                     "Lecture impossible : " + display_name(path));
  // One read of the size the file has now (a stream iterator takes 3 ns a byte: 2 ms for a race
  // photo), then on to its end in case it grew since, as a camera still writing it makes it.
  const std::uintmax_t size = fs::file_size(path, ec);
  std::vector<std::uint8_t> bytes(ec ? 0 : static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  while (in) {
    char chunk[1 << 16];
    in.read(chunk, sizeof chunk);
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  }
  if (in.bad())
    throw ImageError(base::ErrorCode::unreadable, "Lecture impossible : " + display_name(path));
  return bytes;
}

namespace {

// The shorter side once the longer is brought to `side`, rounded as the fit-within reduction
// rounds it.
int shorter_at(double longer, double shorter, int side) {
  return static_cast<int>(std::nearbyint(std::max(1.0, shorter * (side / longer))));
}

// libjpeg's DCT scaling, which decodes fewer pixels instead of reducing them afterwards: the
// smallest of its eighths whose longer side still reaches `at_least_side` (0: the stored size)
// and whose reduction to that side has the very size the stored photo's would have. The scaled
// sizes are libjpeg's own (rounded up).
void choose_dct_scale(jpeg_decompress_struct& cinfo, int at_least_side) {
  if (at_least_side <= 0) return;
  const std::uint64_t longer = std::max(cinfo.image_width, cinfo.image_height);
  const std::uint64_t shorter = std::min(cinfo.image_width, cinfo.image_height);
  if (longer <= static_cast<std::uint64_t>(at_least_side)) return;
  const int wanted_shorter = shorter_at(double(longer), double(shorter), at_least_side);
  for (unsigned eighths = 1; eighths < 8; ++eighths) {
    const std::uint64_t l = (longer * eighths + 7) / 8, s = (shorter * eighths + 7) / 8;
    if (l >= static_cast<std::uint64_t>(at_least_side) && l < longer &&
        shorter_at(double(l), double(s), at_least_side) == wanted_shorter) {
      cinfo.scale_num = eighths;
      cinfo.scale_denom = 8;
      return;
    }
  }
}

Decoded8 decode_jpeg_to(std::span<const std::uint8_t> bytes, const ReductionFor& reduction_for,
                        int at_least_side = 0) {
  auto s = std::make_unique<JpegDecodeState>();
  s->cinfo.err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = jpeg_on_error;
  s->err.pub.emit_message = jpeg_on_message;
  if (setjmp(s->err.jump))
    throw ImageError(base::ErrorCode::unreadable,
                     std::string("Image illisible (") + s->err.reason + ")");

  jpeg_create_decompress(&s->cinfo);
  jpeg_mem_src(&s->cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&s->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&s->cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&s->cinfo, TRUE);
  check_pixel_count(s->cinfo.image_width, s->cinfo.image_height);
  s->out.exif = jpeg_exif_marker(s->cinfo);
  s->colour = decide_colour(jpeg_colour_tag(&s->cinfo, s->out.exif));
  s->out.colour_warning = s->colour.warning;
  const SrgbConversion* const to_srgb = s->colour.conversion.get();

  const bool cmyk = s->cinfo.jpeg_color_space == JCS_CMYK || s->cinfo.jpeg_color_space == JCS_YCCK;
  s->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  choose_dct_scale(s->cinfo, at_least_side);
  jpeg_start_decompress(&s->cinfo);
  const int w = static_cast<int>(s->cinfo.output_width);
  const int h = static_cast<int>(s->cinfo.output_height);
  // A plain pointer: an error jumps back over this frame, which must own nothing to destroy.
  StreamedFit* const reduction = reduction_for ? reduction_for(w, h, s->out.exif) : nullptr;
  if (!reduction)
    s->out.image = Image8(w, h, uninitialised);  // every row is decoded, even from a cut stream
  if (cmyk) s->row.resize(static_cast<std::size_t>(w) * 4);
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    const int y = static_cast<int>(s->cinfo.output_scanline);
    std::uint8_t* rgb = reduction ? reduction->next_row() : s->out.image.row(y);
    JSAMPROW dest = cmyk ? s->row.data() : rgb;
    jpeg_read_scanlines(&s->cinfo, &dest, 1);
    if (cmyk) cmyk_row_to_rgb(s->row.data(), rgb, w, s->cinfo.saw_Adobe_marker);
    if (to_srgb) to_srgb->apply(rgb, static_cast<std::size_t>(w));
    if (reduction) reduction->push_next();
  }
  jpeg_finish_decompress(&s->cinfo);
  return std::move(s->out);
}

}  // namespace

Decoded8 decode_jpeg(std::span<const std::uint8_t> bytes) {
  return decode_jpeg_to(bytes, {});
}

Decoded8 decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA)
    throw ImageError(base::ErrorCode::unreadable, "Image illisible (WebP tronqué)");
  if (status != VP8_STATUS_OK)
    throw ImageError(base::ErrorCode::unreadable, "Image illisible (WebP corrompu)");
  check_pixel_count(static_cast<std::uint64_t>(features.width),
                    static_cast<std::uint64_t>(features.height));
  if (features.has_animation)
    throw ImageError(base::ErrorCode::unsupported,
                     "Image illisible (WebP animé non pris en charge)");

  Decoded8 out;
  out.image = Image8(features.width, features.height);
  const int stride = features.width * 3;
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), out.image.data(), out.image.size(), stride))
    throw ImageError(base::ErrorCode::unreadable, "Image illisible (WebP corrompu)");

  ColourTag tag;
  WebPData data{bytes.data(), bytes.size()};
  if (WebPDemuxer* demux = WebPDemux(&data)) {
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk) && chunk.chunk.size > 0)
      out.exif = ExifBlock(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
    if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk) && chunk.chunk.size > 0)
      tag.icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
    WebPDemuxDelete(demux);
  }
  tag.exif_adobe_rgb = tag.icc.empty() && out.exif && exif_declares_adobe_rgb(*out.exif);
  const ColourDecision colour = decide_colour(tag);
  out.colour_warning = colour.warning;
  if (colour.conversion) colour.conversion->apply(out.image.data(), out.image.pixel_count());
  return out;
}

namespace {

// A JPEG's or a PNG's rows may go to a reduction as they are decoded; WebP comes whole.
Decoded8 decode_flat_to(std::span<const std::uint8_t> bytes, const ReductionFor& reduction_for,
                        int at_least_side = 0) {
  static const std::uint8_t jpeg[3] = {0xFF, 0xD8, 0xFF};
  static const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.empty()) throw ImageError(base::ErrorCode::unreadable, "Fichier vide");
  if (has_prefix(bytes, jpeg, 3)) return decode_jpeg_to(bytes, reduction_for, at_least_side);
  if (has_prefix(bytes, png, 8)) return decode_png_to(bytes, reduction_for);
  if (has_prefix(bytes, "RIFF", 4) && has_prefix(bytes, "WEBP", 4, 8)) return decode_webp(bytes);
  throw ImageError(base::ErrorCode::unreadable, "Image illisible (ni JPEG, ni PNG, ni WebP)");
}

}  // namespace

Decoded8 decode_flat(std::span<const std::uint8_t> bytes, int at_least_side) {
  return decode_flat_to(bytes, {}, at_least_side);
}

ImageSize peek_size(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t jpeg[3] = {0xFF, 0xD8, 0xFF};
  static const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.empty()) throw ImageError(base::ErrorCode::unreadable, "Fichier vide");
  if (has_prefix(bytes, jpeg, 3)) {
    auto s = std::make_unique<JpegDecodeState>();
    s->cinfo.err = jpeg_std_error(&s->err.pub);
    s->err.pub.error_exit = jpeg_on_error;
    s->err.pub.emit_message = jpeg_on_message;
    if (setjmp(s->err.jump))
      throw ImageError(base::ErrorCode::unreadable,
                       std::string("Image illisible (") + s->err.reason + ")");
    jpeg_create_decompress(&s->cinfo);
    jpeg_mem_src(&s->cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&s->cinfo, TRUE);
    return {static_cast<int>(s->cinfo.image_width), static_cast<int>(s->cinfo.image_height)};
  }
  if (has_prefix(bytes, png, 8)) return png_size(bytes);
  if (has_prefix(bytes, "RIFF", 4) && has_prefix(bytes, "WEBP", 4, 8)) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA)
      throw ImageError(base::ErrorCode::unreadable, "Image illisible (WebP tronqué)");
    if (status != VP8_STATUS_OK)
      throw ImageError(base::ErrorCode::unreadable, "Image illisible (WebP corrompu)");
    return {features.width, features.height};
  }
  throw ImageError(base::ErrorCode::unreadable, "Image illisible (ni JPEG, ni PNG, ni WebP)");
}

namespace {

template <typename R>
bool reduces(const R& img, int max_side) {
  return max_side > 0 && std::max(img.width(), img.height()) > max_side;
}

}  // namespace

Loaded load_flat(const fs::path& path, int max_side, Keep keep) {
  const auto bytes = read_file(path);
  if (bytes.empty())
    throw ImageError(base::ErrorCode::unreadable, "Fichier vide : " + display_name(path));
  // A JPEG larger than max_side is reduced as it is decoded, so that neither the decoded photo
  // nor its float copy is ever whole in memory (nor turned, when it is stored turned).
  std::unique_ptr<StreamedFit> stream;
  const auto reduce_as_decoded = [&](int w, int h, const std::optional<ExifBlock>& exif) {
    const int orientation = exif ? exif_orientation(*exif) : 1;
    if (max_side > 0) stream = StreamedFit::make(w, h, stored_layout(orientation), max_side);
    // A PNG over its budget keeps the decoder's own reduction by blocks.
    const bool within_budget = std::uint64_t(w) * std::uint64_t(h) <= PNG_PIXEL_BUDGET;
    if (!stream && keep == Keep::floats_only && !turns(w, h, orientation) && within_budget)
      stream = StreamedFit::converting(w, h);
    return stream.get();
  };
  Decoded8 decoded;
  try {
    // Only the eighths the reduction would throw away anyway are left undecoded.
    decoded = decode_flat_to(bytes, reduce_as_decoded, max_side);
  } catch (const ImageError& e) {
    throw ImageError(e.code(), std::string(e.what()) + " : " + display_name(path));
  }
  const int orientation = decoded.exif ? exif_orientation(*decoded.exif) : 1;
  Loaded out;
  if (decoded.exif) out.exif = copy_exif(*decoded.exif, out.exif_warning);
  out.colour_warning = std::move(decoded.colour_warning);
  if (stream) {
    out.image = stream->finish();
  } else if (reduces(decoded.image, max_side)) {
    out.image = upright_float_within(decoded.image, orientation, max_side);
  } else {
    // Turned as bytes, which then stay for the scene detection: it reads them rather than
    // quantising the float photo again.
    Image8 upright = apply_orientation(std::move(decoded.image), orientation);
    if (keep != Keep::pixels8_only) out.image = to_float(upright);
    if (keep != Keep::floats_only) out.pixels8 = std::move(upright);
  }
  return out;
}

Loaded load_image(const fs::path& path, const DevelopOptions& options, int max_side, Keep keep) {
  if (!is_raw(path)) return load_flat(path, max_side, keep);
  std::optional<Loaded> out;
  if (!options.adjust_enabled) out = load_raw_embedded(path);
  if (!out) out = load_raw(path, !options.full_resolution);
  if (reduces(out->image, max_side)) {
    out->image = fit_max_side(std::move(out->image), max_side);
    out->pixels8.reset();
  }
  return std::move(*out);
}

namespace {

struct JpegEncodeState {
  jpeg_compress_struct cinfo{};
  JpegErrorManager err{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  HuffmanTally tally;
  ~JpegEncodeState() {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

// An APP1 segment holds at most 65533 bytes after its length field.
constexpr std::size_t kMaxApp1Payload = 65533;

}  // namespace

std::vector<std::uint8_t> encode_png(const Image8& img) {
  if (img.empty())
    throw ImageError(base::ErrorCode::write_failed, "Image vide : rien à enregistrer");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(img.width());
  image.height = static_cast<png_uint_32>(img.height());
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // The first call only measures; libpng's simplified API reports failure as 0.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, img.data(), 0, nullptr))
    throw ImageError(base::ErrorCode::write_failed, "Encodage PNG impossible");
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, img.data(), 0, nullptr))
    throw ImageError(base::ErrorCode::write_failed, "Encodage PNG impossible");
  bytes.resize(size);
  return bytes;
}

std::vector<std::uint8_t> encode_webp(const Image8& img, float quality) {
  std::uint8_t* out = nullptr;
  const std::size_t n =
      WebPEncodeRGB(img.data(), img.width(), img.height(), img.width() * 3, quality, &out);
  if (n == 0) throw ImageError(base::ErrorCode::write_failed, "Encodage WebP impossible");
  std::vector<std::uint8_t> bytes(out, out + n);
  WebPFree(out);
  return bytes;
}

std::vector<std::uint8_t> encode_jpeg(const Image8& img, int quality,
                                      const std::optional<ExifBlock>& exif,
                                      std::span<const std::uint8_t> icc) {
  if (img.empty())
    throw ImageError(base::ErrorCode::write_failed, "Image vide : rien à enregistrer");
  auto s = std::make_unique<JpegEncodeState>();
  s->cinfo.err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = jpeg_on_error;
  s->err.pub.emit_message = [](j_common_ptr, int) {};
  if (setjmp(s->err.jump))
    throw ImageError(base::ErrorCode::write_failed, "Encodage JPEG impossible");

  jpeg_create_compress(&s->cinfo);
  jpeg_mem_dest(&s->cinfo, &s->buffer, &s->size);
  s->cinfo.image_width = static_cast<JDIMENSION>(img.width());
  s->cinfo.image_height = static_cast<JDIMENSION>(img.height());
  s->cinfo.input_components = 3;
  s->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&s->cinfo);
  jpeg_set_quality(&s->cinfo, std::clamp(quality, 1, 100), TRUE);
  s->cinfo.optimize_coding = TRUE;
  s->cinfo.comp_info[0].h_samp_factor = 2;
  s->cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    s->cinfo.comp_info[c].h_samp_factor = 1;
    s->cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&s->cinfo, TRUE);
  tally_huffman_symbols(&s->cinfo, s->tally);
  // A block too large for one segment cannot be written; the photo goes out without EXIF.
  if (exif && !exif->empty() && exif->size() <= kMaxApp1Payload)
    jpeg_write_marker(&s->cinfo, JPEG_APP0 + 1, exif->data(),
                      static_cast<unsigned int>(exif->size()));
  if (!icc.empty())
    jpeg_write_icc_profile(&s->cinfo, icc.data(), static_cast<unsigned int>(icc.size()));
  while (s->cinfo.next_scanline < s->cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.row(static_cast<int>(s->cinfo.next_scanline)));
    jpeg_write_scanlines(&s->cinfo, &row, 1);
  }
  jpeg_finish_compress(&s->cinfo);
  return std::vector<std::uint8_t>(s->buffer, s->buffer + s->size);
}

namespace {

ImageError write_error(const fs::path& dest, int err) {
  const base::ErrorCode code = base::code_of_errno(err, base::ErrorCode::write_failed);
  if (code == base::ErrorCode::disk_full)
    return {code, "Écriture impossible (disque plein) : " + display_name(dest)};
  if (code == base::ErrorCode::access_denied)
    return {code, "Écriture impossible (accès refusé) : " + display_name(dest)};
  return {code, "Écriture impossible : " + display_name(dest)};
}

}  // namespace

void write_file_atomic(const fs::path& dest, std::span<const std::uint8_t> bytes) {
  try {
    base::write_file_atomic(dest, bytes);
  } catch (const std::system_error& e) {
    throw write_error(dest, e.code().value());
  }
}

bool is_whole_jpeg(const fs::path& path) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = read_file(path);
  } catch (const std::exception&) {
    return false;
  }
  const std::size_t n = bytes.size();
  if (n < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF || bytes[n - 2] != 0xFF ||
      bytes[n - 1] != 0xD9)
    return false;
  try {
    const ImageSize size = peek_size(bytes);
    return size.width > 0 && size.height > 0;
  } catch (const ImageError&) {
    return false;
  }
}

}  // namespace trevane::develop
