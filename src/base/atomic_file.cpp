// The atomic writer: an unnamed (else hidden) temporary file, write, fsync, name, rename, fsync of
// the folder.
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

namespace {

// Writes `bytes` to a new file that appears in the folder as `temp` (flushed to the disk when
// asked). Where the file system allows it the file is written unnamed (O_TMPFILE) and linked as
// `temp` only once complete, so a process killed while writing or flushing leaves nothing behind;
// elsewhere it is written under `temp` from the start. Returns 0 or the errno of the failure
// (`temp` then absent).
int write_complete(const fs::path& folder, const fs::path& temp, std::span<const std::uint8_t> bytes,
                   AtomicWrite how, bool unnamed_first = true) {
  int fd = unnamed_first ? ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, how.mode) : -1;
  const bool unnamed = fd >= 0;
  if (!unnamed) fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, how.mode);
  if (fd < 0) return errno;
  int err = 0;
  if (!write_all(fd, bytes)) err = errno ? errno : EIO;
  // The bytes reach the disk before the name does: the kernel may write the rename's metadata
  // before the data, which after a power cut leaves a renamed empty or truncated file. fsync also
  // reports a full disk that delayed allocation would otherwise show only at close.
  if (err == 0 && how.fsync && ::fsync(fd) != 0) err = errno;
  if (err == 0 && unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
      err = errno;
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0 && !unnamed) ::unlink(temp.c_str());
  // Without /proc the unnamed file cannot be linked: written again the plain way.
  if (unnamed && err == ENOENT) return write_complete(folder, temp, bytes, how, false);
  return err;
}

}  // namespace

void write_file_atomic(const fs::path& dest, std::span<const std::uint8_t> bytes, AtomicWrite how) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) fail(ec.value(), dest);

  const fs::path temp = folder / (std::string(kTemporaryPrefix) + std::to_string(::getpid()) +
                                  "-" + std::to_string(counter++) +
                                  std::string(kTemporaryExtension));
  int err = write_complete(folder, temp, bytes, how);
  if (err == 0 && std::rename(temp.c_str(), dest.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
  }
  if (err != 0) fail(err, dest);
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
