// What the tests that run our programs as real processes share: waiting for a child with a time
// limit, and reading back the log or file it wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace trevane::test {

// Exit status once the process ended within `limit`, -1 for a death by signal, absent when it is
// still running.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit);

// The whole file as bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

}  // namespace trevane::test
