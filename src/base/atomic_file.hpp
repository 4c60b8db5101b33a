// The one way a file is replaced: written under a temporary name beside it, flushed, renamed.
// Settings, credentials, developed photos, looks and every other whole-file write go through it,
// so each has the same guarantees: a reader sees the old file or the whole new one, never half
// of either, and two writers at once each rename a whole file of their own (the last one wins).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace trevane::base {

struct AtomicWrite {
  // Permission bits the file is created with (the process umask applies, as to any new file);
  // it has them from its first byte, so a secret is never readable by others, even briefly.
  mode_t mode = 0644;
  // Flush the bytes to the disk before the rename and the folder after it, so that a power cut
  // leaves the old file or the whole new one. Off only where losing the file costs nothing.
  bool fsync = true;
};

// The temporary file is ".trevane-<pid>-<n>.tmp" in the destination's folder: hidden, so the
// hot-folder scan never takes it for a photo; unique per process and call; short, so a final name
// near the 255-byte limit still fits. Missing folders are created. On failure nothing is left
// behind and std::system_error carries the errno (ENOSPC, EACCES...), for the caller to say.
void write_file_atomic(const std::filesystem::path& dest, std::span<const std::uint8_t> bytes,
                       AtomicWrite how = {});
void write_file_atomic(const std::filesystem::path& dest, std::string_view text,
                       AtomicWrite how = {});

// Every byte to `fd`, through interrupted and short writes; false (errno set) on failure. For
// pipes and sockets too: the caller decides what SIGPIPE does.
bool write_all(int fd, std::span<const std::uint8_t> bytes);
bool write_all(int fd, std::string_view text);

// What a process killed between creating its temporary file and renaming it leaves behind.
inline constexpr std::string_view kTemporaryPrefix = ".trevane-";
inline constexpr std::string_view kTemporaryExtension = ".tmp";

}  // namespace trevane::base
