// The JPEG, PNG and WebP loaders, on bytes as they sit in the hot folder: the size read from the
// header, the decode (chosen by signature), then what load_flat does with the decoded picture
// (orientation from the file's own EXIF, the EXIF sanitised). The decoders also read and apply
// the files' colour profiles (JPEG APP2, PNG iCCP / gAMA / cHRM, WebP ICCP) through LittleCMS, so
// hostile profiles go through here too: a profile never fails a decode. ImageError is the answer
// to garbage; anything else, including an allocation past the fuzzer's limit, is a fault.
#include <cstdint>
#include <span>

#include "develop/image_io.hpp"
#include "harness.hpp"

using namespace trevane::develop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    peek_size(bytes);
  } catch (const ImageError&) {
  }
  Decoded8 decoded;
  try {
    decoded = decode_flat(bytes);
  } catch (const ImageError&) {
    return 0;
  }
  const int orientation = decoded.exif ? exif_orientation(*decoded.exif) : 1;
  const Image8 upright = apply_orientation(std::move(decoded.image), orientation);
  if (upright.empty()) __builtin_trap();  // a decode that succeeds has pixels
  if (decoded.exif) sanitize_exif(*decoded.exif);
  return 0;
}
