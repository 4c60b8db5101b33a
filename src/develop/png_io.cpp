// The PNG reader: libpng under a setjmp handler whose state lives on the heap (see image_io.cpp),
// every chunk's declared length checked against the file before libpng may allocate it, the
// colour chunks turned into the photo's colour tag, and the pixels decoded within a budget, so a
// small file declaring a huge picture never stands whole in memory.
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "develop/colour_management.hpp"
#include "develop/flat_decode.hpp"

namespace trevane::develop {

namespace {


struct PngDecodeState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  const char* reason = "PNG corrompu";
  Decoded8 out;
  std::vector<png_bytep> rows;
  ColourDecision colour;
  // A picture over the pixel budget that no caller asked to reduce: one decoded row, and the
  // sums of the block row it falls in (held here, since an error jumps back over the frame).
  std::vector<std::uint8_t> row;
  std::vector<std::uint32_t> block_sums;
  ~PngDecodeState() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void png_on_error(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep dest, png_size_t length) {
  auto* s = static_cast<PngDecodeState*>(png_get_io_ptr(png));
  if (length > s->data.size() - s->pos) {
    s->reason = "PNG tronqué";
    png_error(png, "truncated");
  }
  std::memcpy(dest, s->data.data() + s->pos, length);
  s->pos += length;
}

// libpng allocates a chunk's declared length before reading it (a text chunk is read whole, and
// no chunk limit of the library applies to it), so a small file claiming a 2 GB chunk would cost
// 2 GB before failing as truncated. The whole file is in memory: every chunk up to IEND must fit
// in what remains of it.
void check_png_chunk_lengths(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 8;  // after the signature
  while (bytes.size() - pos >= 8) {
    const std::uint8_t* chunk = bytes.data() + pos;
    const std::uint64_t length = (std::uint64_t{chunk[0]} << 24) | (std::uint64_t{chunk[1]} << 16) |
                                 (std::uint64_t{chunk[2]} << 8) | chunk[3];
    if (length + 12 > bytes.size() - pos)
      throw ImageError(base::ErrorCode::unreadable, "Image illisible (PNG tronqué)");
    if (std::memcmp(chunk + 4, "IEND", 4) == 0) return;
    pos += static_cast<std::size_t>(length) + 12;
  }
}

// Read once the header is in: the colour chunks come before the image data.
ColourTag png_colour_tag(png_structp png, png_infop info, const std::optional<ExifBlock>& exif) {
  ColourTag tag;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  if (png_get_valid(png, info, PNG_INFO_iCCP) &&
      png_get_iCCP(png, info, &name, &compression, &profile, &length) && profile && length > 0) {
    tag.icc.assign(profile, profile + length);
    return tag;
  }
  int intent = 0;
  if (png_get_valid(png, info, PNG_INFO_sRGB) && png_get_sRGB(png, info, &intent)) {
    tag.png_srgb = true;
    return tag;
  }
  double gamma = 0;
  if (png_get_valid(png, info, PNG_INFO_gAMA) && png_get_gAMA(png, info, &gamma)) {
    tag.png_gamma = gamma;
    Chromaticities c{};
    if (png_get_valid(png, info, PNG_INFO_cHRM) &&
        png_get_cHRM(png, info, &c.white_x, &c.white_y, &c.red_x, &c.red_y, &c.green_x, &c.green_y,
                     &c.blue_x, &c.blue_y))
      tag.png_primaries = c;
    return tag;
  }
  tag.exif_adobe_rgb = exif && exif_declares_adobe_rgb(*exif);
  return tag;
}

// The smallest block side whose block averages of a w x h picture hold no more than the budget.
int block_within_budget(int w, int h) {
  int k = 1;
  while (std::uint64_t((w + k - 1) / k) * std::uint64_t((h + k - 1) / k) > PNG_PIXEL_BUDGET) ++k;
  return k;
}

// Decodes the rows one by one into k x k block averages (rounded; the blocks of the right and
// bottom edges average the pixels they hold): the picture is never whole in memory, only its
// reduction, and a flat picture stays exactly flat.
void decode_png_in_blocks(PngDecodeState& s, int w, int h, int k, const SrgbConversion* to_srgb) {
  const int ow = (w + k - 1) / k;
  s.out.image = Image8(ow, (h + k - 1) / k, uninitialised);
  s.row.resize(std::size_t(w) * 3);
  s.block_sums.assign(std::size_t(ow) * 3, 0);
  for (int y = 0; y < h; ++y) {
    png_read_row(s.png, s.row.data(), nullptr);
    if (to_srgb) to_srgb->apply(s.row.data(), static_cast<std::size_t>(w));
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        s.block_sums[std::size_t(x / k) * 3 + c] += s.row[std::size_t(x) * 3 + c];
    if ((y + 1) % k != 0 && y + 1 != h) continue;
    const int rows = y % k + 1;
    std::uint8_t* out = s.out.image.row(y / k);
    for (int ox = 0; ox < ow; ++ox) {
      const std::uint32_t n = std::uint32_t(rows) * std::uint32_t(std::min(k, w - ox * k));
      for (int c = 0; c < 3; ++c) {
        std::uint32_t& sum = s.block_sums[std::size_t(ox) * 3 + c];
        out[ox * 3 + c] = static_cast<std::uint8_t>((sum + n / 2) / n);
        sum = 0;
      }
    }
  }
}

std::string megapixels(std::uint64_t pixels) {
  return std::to_string(static_cast<long long>(std::lround(double(pixels) / 1e6)));
}

// A reader over `bytes`, its chunk lengths checked. The caller sets its own setjmp (it cannot be
// set here: the frame that calls setjmp must outlive every jump to it) before libpng reads.
std::unique_ptr<PngDecodeState> png_reader(std::span<const std::uint8_t> bytes) {
  check_png_chunk_lengths(bytes);
  auto s = std::make_unique<PngDecodeState>();
  s->data = bytes;
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s.get(), png_on_error, png_on_warning);
  if (!s->png)
    throw ImageError(base::ErrorCode::unreadable, "Image illisible (mémoire insuffisante)");
  s->info = png_create_info_struct(s->png);
  if (!s->info)
    throw ImageError(base::ErrorCode::unreadable, "Image illisible (mémoire insuffisante)");
  png_set_read_fn(s->png, s.get(), png_read_memory);
  return s;
}

// The refusals made after setjmp build their text out of line: a string made in the frame that
// called setjmp may sit in a register the longjmp clobbers.
[[noreturn, gnu::noinline]] void refuse_png(const char* reason) {
  throw ImageError(base::ErrorCode::unreadable, std::string("Image illisible (") + reason + ")");
}
[[noreturn, gnu::noinline]] void refuse_interlaced(std::uint64_t pixels) {
  throw ImageError(base::ErrorCode::too_large, "Image illisible (PNG entrelacé de " +
                                                   megapixels(pixels) + " Mpx : au plus " +
                                                   megapixels(PNG_PIXEL_BUDGET) + " Mpx)");
}

// Out of line for the same reason: the decision carries its warning text.
[[gnu::noinline]] void take_colour(PngDecodeState& s) {
  s.colour = decide_colour(png_colour_tag(s.png, s.info, s.out.exif));
  s.out.colour_warning = s.colour.warning;
}

}  // namespace

// PNG compresses a flat picture a thousandfold: a file of 600 KB may declare 200 megapixels, 600
// MB of 8-bit rows and 2.4 GB as floats. Rows are therefore decoded one by one into the caller's
// reduction when it asked for one, and a picture over PNG_PIXEL_BUDGET that no caller reduces
// comes as block averages within the budget, so a PNG is never whole in memory above it. Adam7
// interlacing spreads every row over seven passes, so such a PNG comes whole or not at all.
Decoded8 decode_png_to(std::span<const std::uint8_t> bytes, const ReductionFor& reduction_for) {
  const auto s = png_reader(bytes);
  if (setjmp(png_jmpbuf(s->png))) refuse_png(s->reason);
  png_read_info(s->png, s->info);
  check_pixel_count(png_get_image_width(s->png, s->info), png_get_image_height(s->png, s->info));
  const bool grey = (png_get_color_type(s->png, s->info) & PNG_COLOR_MASK_COLOR) == 0;
  const bool interlaced = png_get_interlace_type(s->png, s->info) != PNG_INTERLACE_NONE;

  png_set_expand(s->png);       // palette to RGB, low-bit grey to 8 bits, tRNS to alpha
  png_set_strip_16(s->png);     // keeps the high byte
  png_set_strip_alpha(s->png);  // dropped, not composited
  png_set_gray_to_rgb(s->png);
  png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);

  const int w = static_cast<int>(png_get_image_width(s->png, s->info));
  const int h = static_cast<int>(png_get_image_height(s->png, s->info));
  if (png_get_rowbytes(s->png, s->info) != static_cast<png_size_t>(w) * 3)
    throw ImageError(base::ErrorCode::unsupported, "Image illisible (PNG non pris en charge)");
  const std::uint64_t pixels = std::uint64_t(w) * std::uint64_t(h);
  if (interlaced && pixels > PNG_PIXEL_BUDGET)
    refuse_interlaced(pixels);

  // The colour chunks come before the image data, as does an eXIf chunk written where writers
  // put it; one after the image still becomes the photo's EXIF, read at the end.
  png_uint_32 exif_len = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(s->png, s->info, &exif_len, &exif) && exif && exif_len > 0)
    s->out.exif = ExifBlock(exif, exif + exif_len);
  if (!grey) take_colour(*s);
  const SrgbConversion* const to_srgb = s->colour.conversion.get();

  StreamedFit* const reduction =
      !interlaced && reduction_for ? reduction_for(w, h, s->out.exif) : nullptr;
  if (!reduction && pixels > PNG_PIXEL_BUDGET) {
    decode_png_in_blocks(*s, w, h, block_within_budget(w, h), to_srgb);
  } else if (reduction) {
    for (int y = 0; y < h; ++y) {
      std::uint8_t* row = reduction->next_row();
      png_read_row(s->png, row, nullptr);
      if (to_srgb) to_srgb->apply(row, static_cast<std::size_t>(w));
      reduction->push_next();
    }
  } else {
    s->out.image = Image8(w, h, uninitialised);  // every row is decoded, even from a cut stream
    s->rows.resize(static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) s->rows[static_cast<std::size_t>(y)] = s->out.image.row(y);
    png_read_image(s->png, s->rows.data());
    if (to_srgb) to_srgb->apply(s->out.image.data(), s->out.image.pixel_count());
  }
  png_read_end(s->png, s->info);
  if (!s->out.exif && png_get_eXIf_1(s->png, s->info, &exif_len, &exif) && exif && exif_len > 0)
    s->out.exif = ExifBlock(exif, exif + exif_len);
  return std::move(s->out);
}

Decoded8 decode_png(std::span<const std::uint8_t> bytes) {
  return decode_png_to(bytes, {});
}

ImageSize png_size(std::span<const std::uint8_t> bytes) {
  const auto s = png_reader(bytes);
  if (setjmp(png_jmpbuf(s->png))) refuse_png(s->reason);
  png_read_info(s->png, s->info);
  return {static_cast<int>(png_get_image_width(s->png, s->info)),
          static_cast<int>(png_get_image_height(s->png, s->info))};
}

}  // namespace trevane::develop
