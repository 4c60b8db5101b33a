// Reading a user-chosen file whole, with a size cap checked before any byte is read: the looks
// tools take presets and images from anywhere (a download, a mail attachment, the panel's
// upload), and a 200 MB "preset" must cost nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace trevane::looks {

// The file's bytes. Throws LookError with a lower-case French reason: missing, not a regular
// file, unreadable, or larger than max_bytes (also caught while reading, for files whose size
// the file system does not know in advance). `kind` names what the file should be ("un preset").
std::string read_capped(const std::filesystem::path& path, std::uintmax_t max_bytes,
                        const std::string& kind);

}  // namespace trevane::looks
