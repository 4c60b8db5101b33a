// .npy parsing and .npz member reading. The .npy header is a Python dictionary literal with three
// keys (descr, fortran_order, shape); it is parsed by a small tokenizer that accepts exactly that
// and nothing richer, so an object array or a structured type is refused rather than guessed at.
#include "develop/npz.hpp"

#include <zip.h>

#include <bit>
#include <cctype>
#include <cstring>
#include <limits>

namespace trevane::develop {

static_assert(std::endian::native == std::endian::little,
              "the .npy reader copies little-endian data as it is");

namespace {

// Versions 2 and 3 carry a 32-bit header length, which could claim up to 4 GiB; 64 KiB is the
// limit accepted here.
constexpr std::uint64_t MAX_HEADER = 1u << 16;
constexpr std::uint64_t MAX_DIMENSION = std::uint64_t{1} << 40;

[[noreturn]] void fail(const std::string& what) {
  throw NpyError(what);
}

// Folds from the highest byte down, so 0x76 0x00 gives 0x0076 = 118. At most 4 bytes fit the
// result.
std::uint32_t read_le(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The header dictionary, e.g. {'descr': '<f4', 'fortran_order': False, 'shape': (4913, 3), }
class Header {
 public:
  // The view owns nothing: the header bytes must outlive this object.
  explicit Header(std::string_view text) : s_(text) {}

  // Keys may come in any order, and a repeated one overwrites the earlier value. Outputs are
  // filled as keys are met, so after a throw they may be partly set.
  void parse(std::string& descr, bool& fortran, std::vector<std::uint64_t>& shape) {
    bool seen_descr = false, seen_fortran = false, seen_shape = false;
    expect('{');
    while (!peek('}')) {
      const std::string key = string_literal();
      expect(':');
      if (key == "descr") {
        if (!peek('\'') && !peek('"')) fail("type structuré non pris en charge");
        descr = string_literal();
        seen_descr = true;
      } else if (key == "fortran_order") {
        fortran = boolean();
        seen_fortran = true;
      } else if (key == "shape") {
        shape = tuple();
        seen_shape = true;
      } else {
        fail("en-tête .npy inattendu (clé « " + key + " »)");
      }
      // A comma is required between entries and optional after the last: once it is consumed, the
      // loop sees the closing brace and stops.
      if (!peek('}')) expect(',');
    }
    expect('}');
    // NumPy pads the header with spaces and a newline, which must be consumed before the
    // end-of-text check.
    skip_space();
    if (pos_ != s_.size()) fail("en-tête .npy mal formé");
    if (!seen_descr || !seen_fortran || !seen_shape) fail("en-tête .npy incomplet");
  }

 private:
  void skip_space() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // Consumes leading whitespace even when the answer is false, but leaves c itself for expect to
  // take.
  bool peek(char c) {
    skip_space();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  void expect(char c) {
    if (!peek(c)) fail("en-tête .npy mal formé");
    ++pos_;
  }
  std::string string_literal() {
    skip_space();
    if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) fail("en-tête .npy mal formé");
    const char quote = s_[pos_++];
    const auto end = s_.find(quote, pos_);
    // Strings longer than 64 characters are refused. Backslashes are not interpreted as escapes.
    if (end == std::string_view::npos || end - pos_ > 64) fail("en-tête .npy mal formé");
    std::string v(s_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return v;
  }
  bool boolean() {
    skip_space();
    for (const auto& [word, value] : {std::pair{"True", true}, std::pair{"False", false}}) {
      const std::size_t n = std::strlen(word);
      // A prefix match is enough: in "Truex" the word is taken and the next expect(',') rejects
      // the x.
      if (s_.substr(pos_, n) == word) {
        pos_ += n;
        return value;
      }
    }
    fail("en-tête .npy mal formé");
  }
  // "()" gives no dimensions, a scalar; "(5)" and "(5,)" both give one.
  std::vector<std::uint64_t> tuple() {
    expect('(');
    std::vector<std::uint64_t> dims;
    while (!peek(')')) {
      if (dims.size() >= 8) fail("tableau à trop de dimensions");
      std::uint64_t v = 0;
      std::size_t digits = 0;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
        v = v * 10 + static_cast<std::uint64_t>(s_[pos_++] - '0');
        // 2^40 has 13 digits, so this cap admits every allowed value and stops long before v could
        // overflow 64 bits. Leading zeros count as digits too.
        if (++digits > 13 || v > MAX_DIMENSION) fail("dimension déclarée trop grande");
      }
      if (digits == 0) fail("en-tête .npy mal formé");
      if (pos_ < s_.size() && s_[pos_] == 'L') ++pos_;  // as Python 2 wrote long integers
      dims.push_back(v);
      if (!peek(')')) expect(',');
    }
    expect(')');
    return dims;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// "<f4", "|u1", ... into kind and size; only little-endian (or single-byte) plain numbers.
void parse_descr(const std::string& descr, char& kind, int& size) {
  const std::string quoted = "« " + descr + " »";
  if (descr.size() < 3) fail("type de données " + quoted + " non pris en charge");
  const char order = descr[0];
  if (order == '>') fail("type de données " + quoted + " : octets big-endian non pris en charge");
  // '=' means native order, which the assertion at the top makes little-endian; '|' means that
  // byte order does not apply.
  if (order != '<' && order != '|' && order != '=')
    fail("type de données " + quoted + " non pris en charge");
  kind = descr[1];
  const std::string digits = descr.substr(2);
  // Comparing the whole remainder refuses longer forms: "<U16" leaves "16" and fails here.
  if (digits != "1" && digits != "2" && digits != "4" && digits != "8")
    fail("type de données " + quoted + " non pris en charge");
  size = digits[0] - '0';
  // Integers may have any of the four sizes, floats 4 or 8 bytes; "<f2" is refused because at()
  // has no type to load it into.
  const bool number = (kind == 'f' && (size == 4 || size == 8)) || kind == 'i' || kind == 'u';
  if (!number) fail("type de données " + quoted + " non pris en charge");
}

}  // namespace

// The empty product makes a scalar count as 1. Nothing guards against overflow here; for arrays
// from parse_npy, the same products were already bounded there.
std::uint64_t NpyArray::count() const {
  std::uint64_t n = 1;
  for (const auto d : shape) n *= d;
  return n;
}

// i is not checked and must be below count(). Integers of 64 bits beyond 2^53 may be rounded.
double NpyArray::at(std::uint64_t i) const {
  const std::uint8_t* p = data.data() + i * static_cast<std::uint64_t>(item_size);
  // The argument serves for its type, which sets how many bytes are copied; memcpy avoids any
  // alignment requirement on p.
  auto load = [p](auto v) {
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
  };
  switch (kind) {
    case 'f':
      return item_size == 4 ? load(float{}) : load(double{});
    case 'i':
      switch (item_size) {
        case 1:
          return load(std::int8_t{});
        case 2:
          return load(std::int16_t{});
        case 4:
          return load(std::int32_t{});
        default:
          return load(std::int64_t{});
      }
    default:
      switch (item_size) {
        case 1:
          return load(std::uint8_t{});
        case 2:
          return load(std::uint16_t{});
        case 4:
          return load(std::uint32_t{});
        default:
          return load(std::uint64_t{});
      }
  }
}

std::string NpyArray::shape_text() const {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  // A single dimension needs the trailing comma of a Python one-tuple: "(4913,)".
  if (shape.size() == 1) s += ",";
  return s + ")";
}

NpyArray parse_npy(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t MAGIC[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  // Ten bytes cover the magic, two version bytes and the 2-byte length of version 1, so the reads
  // below stay in range.
  if (bytes.size() < 10 || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0)
    fail("ce n'est pas un tableau .npy");
  const int major = bytes[6];
  std::uint64_t header_len, header_at;
  if (major == 1) {
    header_len = read_le(bytes.data() + 8, 2);
    header_at = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) fail("tableau .npy tronqué");
    header_len = read_le(bytes.data() + 8, 4);
    header_at = 12;
  } else {
    fail("version .npy " + std::to_string(major) + " non prise en charge");
  }
  if (header_len > MAX_HEADER) fail("en-tête .npy trop long");
  // Must precede the header view and the subtraction giving available, which would otherwise wrap
  // around.
  if (header_at + header_len > bytes.size()) fail("tableau .npy tronqué");

  NpyArray a;
  std::string descr;
  Header({reinterpret_cast<const char*>(bytes.data() + header_at), header_len})
      .parse(descr, a.fortran_order, a.shape);
  parse_descr(descr, a.kind, a.item_size);

  // Every product is bounded before it is formed: each dimension is at most 2^40, and the
  // running count is checked against what the bytes can hold.
  const std::uint64_t available = bytes.size() - header_at - header_len;
  std::uint64_t count = 1;
  for (const auto d : a.shape) {
    // Each element takes at least one byte, so count may not exceed available. With 100 bytes and
    // shape (30, 4), the first step gives 30, then 30 > 100 / 4 = 25 is refused. A zero dimension
    // skips the division and makes count 0.
    if (d != 0 && count > available / d) fail("taille déclarée " + a.shape_text() + " trop grande");
    count *= d;
  }
  const std::uint64_t size = count * static_cast<std::uint64_t>(a.item_size);
  if (size > available) fail("tableau .npy tronqué");
  // The match must be exact; an array with a zero dimension therefore allows no data bytes at all.
  if (size < available) fail("données en trop après le tableau .npy");
  a.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header_at + header_len), bytes.end());
  return a;
}

struct NpzArchive::Zip {
  zip_t* handle = nullptr;
  // The handle is null when opening failed. zip_discard closes the archive without writing
  // anything back.
  ~Zip() {
    if (handle) zip_discard(handle);
  }
};

NpzArchive::NpzArchive(const std::filesystem::path& path) : zip_(std::make_unique<Zip>()) {
  int err = 0;
  zip_->handle = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!zip_->handle) {
    // These codes concern reaching or reading the file; other errors are reported as a bad
    // archive.
    if (err == ZIP_ER_NOENT || err == ZIP_ER_OPEN || err == ZIP_ER_READ) fail("fichier illisible");
    fail("archive .npz invalide");
  }
}

// Defined here because unique_ptr needs the complete Zip type to delete it.
NpzArchive::~NpzArchive() = default;

namespace {
// Tries the ".npy" name first, as NumPy stores members, then the bare name. Sharing this lookup
// keeps contains and read in agreement. A negative result means absent.
zip_int64_t locate(zip_t* z, const std::string& name) {
  const zip_int64_t i = zip_name_locate(z, (name + ".npy").c_str(), 0);
  return i >= 0 ? i : zip_name_locate(z, name.c_str(), 0);
}
}  // namespace

bool NpzArchive::contains(const std::string& name) const {
  return locate(zip_->handle, name) >= 0;
}

NpyArray NpzArchive::read(const std::string& name, std::uint64_t max_bytes) const {
  const zip_int64_t index = locate(zip_->handle, name);
  if (index < 0) fail("tableau « " + name + " » absent");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_->handle, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE))
    fail("archive .npz invalide");
  // Checked against the declared unpacked size, before the buffer below is allocated.
  if (st.size > max_bytes) fail("tableau « " + name + " » trop grand");
  zip_file_t* f = zip_fopen_index(zip_->handle, static_cast<zip_uint64_t>(index), 0);
  if (!f) fail("tableau « " + name + " » illisible");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.size));
  std::uint64_t got = 0;
  while (got < st.size) {
    const zip_int64_t n = zip_fread(f, bytes.data() + got, st.size - got);
    // zip_fread may return less than requested, hence the loop; zero or an error leaves got short,
    // which fails the check below.
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  // Reading past the end lets libzip compare the checksum of what was read.
  std::uint8_t extra;
  // The extra read must return 0: 1 would mean more data than declared, and a negative value an
  // error. The result is kept so that f is closed before fail throws.
  const bool clean = got == st.size && zip_fread(f, &extra, 1) == 0;
  zip_fclose(f);
  if (!clean) fail("archive .npz tronquée ou corrompue");
  try {
    return parse_npy(bytes);
  } catch (const NpyError& e) {
    // Rethrown with the member's name, which parse_npy does not know.
    fail("tableau « " + name + " » : " + e.what());
  }
}

}  // namespace trevane::develop
