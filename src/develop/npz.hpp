// Named arrays from NumPy's archive format: a ZIP file (read with libzip) whose members are .npy
// files. Colour profiles come in this form from outside the system, so everything in them is
// checked before it is trusted: the member's size before it is read, the .npy header's syntax,
// the byte order, the element type and that the shape matches the data. Anything else is an
// NpyError with a French explanation; nothing here aborts or allocates what the file claims
// without checking it against a bound first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevane::develop {

class NpyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One array: little-endian numbers of one kind ('f' float, 'i' signed, 'u' unsigned integer).
struct NpyArray {
  char kind = 'f';
  int item_size = 4;
  bool fortran_order = false;
  std::vector<std::uint64_t> shape;  // empty for a scalar
  std::vector<std::uint8_t> data;    // count() * item_size bytes

  std::uint64_t count() const;
  // Element i in storage order, as a double (exact for every integer a profile can hold).
  double at(std::uint64_t i) const;
  std::string shape_text() const;  // "(4913, 3)", as NumPy writes it
};

// Parses one .npy file held in memory.
NpyArray parse_npy(std::span<const std::uint8_t> bytes);

class NpzArchive {
 public:
  explicit NpzArchive(const std::filesystem::path& path);
  ~NpzArchive();
  NpzArchive(const NpzArchive&) = delete;
  NpzArchive& operator=(const NpzArchive&) = delete;

  bool contains(const std::string& name) const;
  // The member `name`.npy (or `name` itself); refused unpacked when it declares more than
  // `max_bytes`.
  NpyArray read(const std::string& name, std::uint64_t max_bytes) const;

 private:
  struct Zip;
  std::unique_ptr<Zip> zip_;
};

}  // namespace trevane::develop
