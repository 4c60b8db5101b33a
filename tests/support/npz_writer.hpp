// Writers for NumPy's .npy arrays and .npz archives (a ZIP built with libzip), so tests make their
// own colour profiles, well-formed or deliberately broken: any header text, any bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace trevane::testing {

// A .npy file: magic, version 1.0, the header dictionary padded with spaces to a 64-byte boundary
// and ended by a line feed, then the data as given.
std::vector<std::uint8_t> npy_with_header(const std::string& header,
                                          const std::vector<std::uint8_t>& data);
// The header NumPy writes for that type and shape, e.g. {'descr': '<f4', 'fortran_order': False,
// 'shape': (8, 3), }.
std::vector<std::uint8_t> npy_bytes(const std::string& descr,
                                    const std::vector<std::uint64_t>& shape,
                                    const std::vector<std::uint8_t>& data,
                                    bool fortran_order = false);
std::vector<std::uint8_t> npy_floats(const std::vector<std::uint64_t>& shape,
                                     const std::vector<float>& values);
std::vector<std::uint8_t> npy_int64(long long value);  // a scalar, as np.savez writes K

struct NpzMember {
  std::string name;  // as stored in the archive, e.g. "lattice.npy"
  std::vector<std::uint8_t> bytes;
};
void write_npz(const std::filesystem::path& path, const std::vector<NpzMember>& members,
               bool compress = false);

// An identity lattice: row r + g K + b K^2 holds (r, g, b) / (K - 1).
std::vector<float> identity_lattice(int K);
// A colour profile file as np.savez(path, K=K, lattice=lattice) writes it (rows of three).
void write_profile(const std::filesystem::path& path, int K, const std::vector<float>& lattice,
                   bool compress = false);

}  // namespace trevane::testing
