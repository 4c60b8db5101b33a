#include "support/colour_files.hpp"

#include <lcms2.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <exiv2/exiv2.hpp>
#include <stdexcept>

namespace trevane::testing {

develop::Image8 from_srgb(const develop::Image8& srgb, std::span<const std::uint8_t> icc) {
  cmsHPROFILE in = cmsCreate_sRGBProfile();
  cmsHPROFILE out = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (!out) throw std::runtime_error("profil de test illisible");
  cmsHTRANSFORM t =
      cmsCreateTransform(in, TYPE_RGB_8, out, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  develop::Image8 result(srgb.width(), srgb.height());
  cmsDoTransform(t, srgb.data(), result.data(), static_cast<cmsUInt32Number>(srgb.pixel_count()));
  cmsDeleteTransform(t);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  return result;
}

namespace {

void append(png_structp png, png_bytep data, png_size_t length) {
  auto* bytes = static_cast<Bytes*>(png_get_io_ptr(png));
  bytes->insert(bytes->end(), data, data + length);
}

}  // namespace

Bytes png_with_colour(const develop::Image8& img, std::span<const std::uint8_t> icc,
                      std::optional<double> file_gamma, bool srgb) {
  Bytes bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("écriture PNG de test impossible");
  }
  png_set_write_fn(png, &bytes, append, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img.width()),
               static_cast<png_uint_32>(img.height()), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // libpng checks a profile it is given; a test that wants a hostile one must get it written.
  png_set_benign_errors(png, 1);
  png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
  if (!icc.empty())
    png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, icc.data(),
                 static_cast<png_uint_32>(icc.size()));
  if (file_gamma) png_set_gAMA(png, info, *file_gamma);
  if (srgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  for (int y = 0; y < img.height(); ++y) png_write_row(png, const_cast<png_bytep>(img.row(y)));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

Bytes webp_with_icc(const develop::Image8& img, std::span<const std::uint8_t> icc) {
  std::uint8_t* encoded = nullptr;
  const std::size_t n =
      WebPEncodeLosslessRGB(img.data(), img.width(), img.height(), img.width() * 3, &encoded);
  if (!n) throw std::runtime_error("encodage WebP de test impossible");
  WebPMux* mux = WebPMuxNew();
  const WebPData image{encoded, n};
  const WebPData profile{icc.data(), icc.size()};
  WebPMuxSetImage(mux, &image, 1);
  WebPMuxSetChunk(mux, "ICCP", &profile, 1);
  WebPData assembled{};
  const bool ok = WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  Bytes bytes(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  WebPFree(encoded);
  if (!ok) throw std::runtime_error("assemblage WebP de test impossible");
  return bytes;
}

Bytes adobe_rgb_exif() {
  Exiv2::ExifData data;
  data["Exif.Image.Make"] = "Test";
  data["Exif.Photo.ColorSpace"] = static_cast<std::uint16_t>(0xFFFF);
  data["Exif.Iop.InteroperabilityIndex"] = "R03";
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, nullptr, 0, Exiv2::littleEndian, data);
  Bytes out(6 + blob.size());
  std::memcpy(out.data(), "Exif\0\0", 6);
  std::memcpy(out.data() + 6, blob.data(), blob.size());
  return out;
}

}  // namespace trevane::testing
