// Little-endian TIFF with the raw mosaic in IFD0 and an optional JPEG preview in a SubIFD, the
// layout most cameras' DNG converters use the other way round; LibRaw accepts both.
#include "support/dng_writer.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>

namespace trevane::testing {
namespace {

enum Type : std::uint16_t {
  BYTE = 1,
  ASCII = 2,
  SHORT = 3,
  LONG = 4,
  RATIONAL = 5,
  SRATIONAL = 10
};

// One directory entry before layout. count is the number of values, not bytes: two SHORTs have
// count 2 and four bytes of value.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::vector<std::uint8_t> value;  // already in file byte order
};

// Low byte first, so 0x1234 is written as 34 12; bits above the sixteenth are dropped.
void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// Gathers entries in whatever order they are set, then lays them out as one TIFF directory.
// Offsets that depend on the layout are first set to 0, size() is taken, and the real values
// replace them before write(). A replacement must have as many bytes as the first value, or the
// measured size no longer holds.
class Ifd {
 public:
  void shorts(std::uint16_t tag, std::initializer_list<std::uint32_t> values) {
    Entry e{tag, SHORT, static_cast<std::uint32_t>(values.size()), {}};
    for (auto v : values) put16(e.value, v);
    add(std::move(e));
  }
  void longs(std::uint16_t tag, std::initializer_list<std::uint32_t> values) {
    Entry e{tag, LONG, static_cast<std::uint32_t>(values.size()), {}};
    for (auto v : values) put32(e.value, v);
    add(std::move(e));
  }
  void bytes(std::uint16_t tag, std::initializer_list<std::uint8_t> values) {
    add({tag, BYTE, static_cast<std::uint32_t>(values.size()), values});
  }
  void ascii(std::uint16_t tag, const std::string& text) {
    // The closing NUL is part of the count, as TIFF requires: "Synthetic" has count 10.
    Entry e{tag, ASCII, static_cast<std::uint32_t>(text.size() + 1), {}};
    e.value.assign(text.begin(), text.end());
    e.value.push_back(0);
    add(std::move(e));
  }
  void rationals(std::uint16_t tag, bool is_signed, std::initializer_list<double> values) {
    Entry e{tag,
            static_cast<std::uint16_t>(is_signed ? SRATIONAL : RATIONAL),
            static_cast<std::uint32_t>(values.size()),
            {}};
    for (double v : values) {
      // Fractions are kept as millionths: 3.2404542 becomes 3240454 / 1000000. Going through
      // int32_t keeps the sign bits of negative matrix terms.
      put32(e.value, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * 1e6))));
      put32(e.value, 1'000'000);
    }
    add(std::move(e));
  }

  std::size_t size() const {
    // Two bytes for the number of entries, twelve per entry and four for the next directory's
    // offset. Values over four bytes follow, rounded up to even, so 11 bytes take 12. This must
    // match what write() emits.
    std::size_t n = 2 + 12 * entries_.size() + 4;
    for (const auto& e : entries_)
      if (e.value.size() > 4) n += (e.value.size() + 1) & ~std::size_t{1};
    return n;
  }

  // Appends the directory at out.size(), which must be `offset`, its long values right after it.
  void write(std::vector<std::uint8_t>& out) const {
    // TIFF wants entries in ascending tag order, while the callers set some tags late; a copy is
    // sorted so that write() can stay const.
    auto sorted = entries_;
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
    // Position in the file where the long values will start, fixed before anything is appended.
    // Two entries written at offset 8 give 8 + 2 + 24 + 4 = 38.
    std::uint32_t extra = static_cast<std::uint32_t>(out.size() + 2 + 12 * sorted.size() + 4);
    std::vector<std::uint8_t> tail;
    put16(out, static_cast<std::uint32_t>(sorted.size()));
    for (const auto& e : sorted) {
      put16(out, e.tag);
      put16(out, e.type);
      put32(out, e.count);
      if (e.value.size() <= 4) {
        auto v = e.value;
        // Values of up to four bytes sit in the entry itself, at its start and padded with zeros:
        // the SHORT 16 becomes 10 00 00 00 in hex.
        v.resize(4, 0);
        out.insert(out.end(), v.begin(), v.end());
      } else {
        put32(out, extra + static_cast<std::uint32_t>(tail.size()));
        tail.insert(tail.end(), e.value.begin(), e.value.end());
        // Keeps the next long value on an even offset; size() counts the same padding.
        if (tail.size() % 2) tail.push_back(0);
      }
    }
    put32(out, 0);  // no next directory
    out.insert(out.end(), tail.begin(), tail.end());
  }

 private:
  // A tag set twice keeps its last value: offsets are filled in once the layout is known.
  void add(Entry e) {
    std::erase_if(entries_, [&](const Entry& old) { return old.tag == e.tag; });
    entries_.push_back(std::move(e));
  }
  std::vector<Entry> entries_;
};

// Linear sRGB to CIE XYZ (D65) inverted: the DNG matrix maps XYZ to camera values, and a camera
// whose values are linear sRGB makes LibRaw's camera-to-sRGB matrix the identity.
constexpr double kXyzToSrgb[9] = {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108,
                                  0.0415560, 0.0556434,  -0.2040259, 1.0572252};

}  // namespace

std::vector<std::uint8_t> dng_bytes(const develop::Image& linear, const DngOptions& o) {
  const int w = linear.width(), h = linear.height();
  if (w < 2 || h < 2) throw std::invalid_argument("dng_bytes: image too small");
  const std::uint32_t raw_bytes = static_cast<std::uint32_t>(w) * h * 2;

  Ifd raw;
  raw.longs(254, {0});
  raw.longs(256, {static_cast<std::uint32_t>(w)});
  raw.longs(257, {static_cast<std::uint32_t>(h)});
  raw.shorts(258, {16});
  raw.shorts(259, {1});
  raw.shorts(262, {32803});  // CFA
  raw.ascii(271, "Synthetic");
  raw.ascii(272, "Bayer Test");
  raw.longs(273, {0});  // patched below once the layout is known
  raw.shorts(274, {static_cast<std::uint32_t>(o.orientation)});
  raw.shorts(277, {1});
  raw.longs(278, {static_cast<std::uint32_t>(h)});
  raw.longs(279, {raw_bytes});
  raw.shorts(284, {1});
  if (o.preview_jpeg) raw.longs(330, {0});
  raw.shorts(33421, {2, 2});
  raw.bytes(33422, {0, 1, 1, 2});  // R G / G B
  raw.bytes(50706, {1, 4, 0, 0});
  raw.bytes(50707, {1, 1, 0, 0});
  raw.ascii(50708, "Synthetic Bayer Test");
  raw.bytes(50710, {0, 1, 2});
  raw.shorts(50711, {1});
  raw.shorts(50714, {o.black_level});
  raw.longs(50717, {o.white_level});
  raw.rationals(50721, true,
                {kXyzToSrgb[0], kXyzToSrgb[1], kXyzToSrgb[2], kXyzToSrgb[3], kXyzToSrgb[4],
                 kXyzToSrgb[5], kXyzToSrgb[6], kXyzToSrgb[7], kXyzToSrgb[8]});
  raw.rationals(50728, false, {o.as_shot_neutral[0], o.as_shot_neutral[1], o.as_shot_neutral[2]});
  raw.shorts(50778, {21});  // D65
  if (o.default_crop) {
    const auto [x, y, cw, ch] = *o.default_crop;
    raw.longs(50719, {x, y});
    raw.longs(50720, {cw, ch});
  }

  Ifd preview;
  std::uint32_t preview_w = 0, preview_h = 0;
  if (o.preview_jpeg) {
    // Frame size from the JPEG's SOF marker, so callers pass nothing but the file.
    const auto& j = *o.preview_jpeg;
    for (std::size_t i = 2; i + 9 < j.size();) {
      const std::uint8_t m = j[i + 1];
      const std::size_t len = (j[i + 2] << 8) | j[i + 3];
      if (m >= 0xC0 && m <= 0xC2) {
        preview_h = (j[i + 5] << 8) | j[i + 6];
        preview_w = (j[i + 7] << 8) | j[i + 8];
        break;
      }
      i += 2 + len;
    }
    preview.longs(254, {1});
    preview.longs(256, {preview_w});
    preview.longs(257, {preview_h});
    preview.shorts(258, {8, 8, 8});
    preview.shorts(259, {7});
    preview.shorts(262, {6});  // YCbCr
    preview.longs(273, {0});
    preview.shorts(277, {3});
    preview.longs(278, {preview_h});
    preview.longs(279, {static_cast<std::uint32_t>(j.size())});
    preview.shorts(284, {1});
  }

  const std::uint32_t ifd0_at = 8;
  const std::uint32_t preview_ifd_at = ifd0_at + static_cast<std::uint32_t>(raw.size());
  const std::uint32_t preview_data_at =
      preview_ifd_at + static_cast<std::uint32_t>(o.preview_jpeg ? preview.size() : 0);
  std::uint32_t raw_at =
      preview_data_at + static_cast<std::uint32_t>(o.preview_jpeg ? o.preview_jpeg->size() : 0);
  raw_at += raw_at % 2;

  raw.longs(273, {raw_at});
  if (o.preview_jpeg) {
    raw.longs(330, {preview_ifd_at});
    preview.longs(273, {preview_data_at});
  }

  std::vector<std::uint8_t> out = {'I', 'I', 42, 0};
  put32(out, ifd0_at);
  raw.write(out);
  if (o.preview_jpeg) {
    preview.write(out);
    out.insert(out.end(), o.preview_jpeg->begin(), o.preview_jpeg->end());
  }
  out.resize(raw_at, 0);

  static constexpr int kChannel[2][2] = {{0, 1}, {1, 2}};
  const double range = o.white_level - o.black_level;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int c = kChannel[y % 2][x % 2];
      const double v = std::clamp(linear.at(x, y, c) * o.as_shot_neutral[c], 0.0, 1.0);
      put16(out, static_cast<std::uint32_t>(o.black_level + std::lround(v * range)));
    }
  }
  return out;
}

void write_dng(const std::filesystem::path& path, const develop::Image& linear,
               const DngOptions& options) {
  // Built before the file is opened, so an image that is refused leaves an existing file
  // untouched.
  const auto bytes = dng_bytes(linear, options);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Stream errors stick, so this one check also covers a file that could not be opened.
  if (!f) throw std::runtime_error("write_dng: cannot write " + path.string());
}

}  // namespace trevane::testing
