/*
 * Builds .npy arrays in memory and packs them into a ZIP archive on disk. Each array ends up in
 * npy_with_header, which frames a header and data without comparing the two, so a mismatched shape
 * or type is written as given. The typed helpers copy values in host byte order under
 * little-endian type codes, so they rely on a little-endian host.
 */
#include "support/npz_writer.hpp"

#include <zip.h>

#include <cstring>
#include <stdexcept>

namespace trevane::testing {

std::vector<std::uint8_t> npy_with_header(const std::string& header,
                                          const std::vector<std::uint8_t>& data) {
  std::string h = header;
  // The + 1 below reserves room for the line feed: a 60-character header gets 57 spaces, and 10 +
  // 117 + 1 makes 128.
  const std::size_t fixed = 10;  // magic, version, header length
  while ((fixed + h.size() + 1) % 64 != 0) h += ' ';
  h += '\n';
  std::vector<std::uint8_t> out{0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  // The length is stored low byte first in two bytes, so the padded header must stay within 65535
  // bytes.
  out.push_back(static_cast<std::uint8_t>(h.size() & 0xFF));
  out.push_back(static_cast<std::uint8_t>(h.size() >> 8));
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> npy_bytes(const std::string& descr,
                                    const std::vector<std::uint64_t>& shape,
                                    const std::vector<std::uint8_t>& data, bool fortran_order) {
  std::string dims;
  for (std::size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
  // A one-element Python tuple needs the trailing comma, as in (8,); an empty shape gives (), a
  // scalar.
  if (shape.size() == 1) dims += ",";
  return npy_with_header("{'descr': '" + descr + "', 'fortran_order': " +
                             (fortran_order ? "True" : "False") + ", 'shape': (" + dims + "), }",
                         data);
}

std::vector<std::uint8_t> npy_floats(const std::vector<std::uint64_t>& shape,
                                     const std::vector<float>& values) {
  std::vector<std::uint8_t> data(values.size() * sizeof(float));
  std::memcpy(data.data(), values.data(), data.size());
  return npy_bytes("<f4", shape, data);
}

std::vector<std::uint8_t> npy_int64(long long value) {
  std::vector<std::uint8_t> data(sizeof value);
  std::memcpy(data.data(), &value, sizeof value);
  return npy_bytes("<i8", {}, data);
}

void write_npz(const std::filesystem::path& path, const std::vector<NpzMember>& members,
               bool compress) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("write_npz: cannot create " + path.string());
  for (const auto& m : members) {
    // libzip reads the buffer at zip_close, and the members outlive that call.
    zip_source_t* src = zip_source_buffer(z, m.bytes.data(), m.bytes.size(), 0);
    const zip_int64_t i = src ? zip_file_add(z, m.name.c_str(), src, ZIP_FL_OVERWRITE) : -1;
    if (i < 0) {
      // The archive owns the source only once zip_file_add succeeds, so until then it is freed
      // here.
      if (src) zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("write_npz: cannot add " + m.name);
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i),
                             compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(z);
    throw std::runtime_error("write_npz: cannot write " + path.string());
  }
}

// K must be at least 2, as K - 1 is the divisor. Red varies fastest: with K = 2, row 1 is (1, 0,
// 0).
std::vector<float> identity_lattice(int K) {
  std::vector<float> v;
  for (int b = 0; b < K; ++b)
    for (int g = 0; g < K; ++g)
      for (int r = 0; r < K; ++r)
        for (int c : {r, g, b}) v.push_back(static_cast<float>(c) / static_cast<float>(K - 1));
  return v;
}

void write_profile(const std::filesystem::path& path, int K, const std::vector<float>& lattice,
                   bool compress) {
  write_npz(
      path,
      {{"K.npy", npy_int64(K)}, {"lattice.npy", npy_floats({lattice.size() / 3, 3}, lattice)}},
      compress);
}

}  // namespace trevane::testing
