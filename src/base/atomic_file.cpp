// The atomic writer: temporary file, write, fsync, rename, fsync of the folder.
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace trevane::base {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err, const fs::path& dest) {
  throw std::system_error(err, std::generic_category(), dest.string());
}

}  // namespace

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void write_file_atomic(const fs::path& dest, std::span<const std::uint8_t> bytes, AtomicWrite how) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) fail(ec.value(), dest);

  const fs::path temp = folder / (std::string(kTemporaryPrefix) + std::to_string(::getpid()) +
                                  "-" + std::to_string(counter++) +
                                  std::string(kTemporaryExtension));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, how.mode);
  if (fd < 0) fail(errno, dest);

  int err = 0;
  if (!write_all(fd, bytes)) err = errno ? errno : EIO;
  // The bytes reach the disk before the name does: the kernel may write the rename's metadata
  // before the data, which after a power cut leaves a renamed empty or truncated file. fsync also
  // reports a full disk that delayed allocation would otherwise show only at close.
  if (err == 0 && how.fsync && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && std::rename(temp.c_str(), dest.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    fail(err, dest);
  }
  if (!how.fsync) return;
  // The rename itself lives in the folder: best effort, the file is whole either way.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void write_file_atomic(const fs::path& dest, std::string_view text, AtomicWrite how) {
  write_file_atomic(
      dest, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), how);
}

}  // namespace trevane::base
