// The agent's own command line: one agent in the foreground, without the panel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/environment.hpp"

namespace trevane::agent {

struct CommandLine {
  std::string watch;
  std::optional<std::string> out;
  std::int64_t event = 0;
  std::optional<std::string> settings;
  std::optional<std::string> api;
  bool once = false, dry_run = false, crop = false, blur = false, straighten = false,
       no_adjust = false;
  bool help = false;
};

// Thrown for a command line that cannot be used; `what()` is the French message for the user.
struct UsageError {
  std::string message;
};

CommandLine parse_command_line(const std::vector<std::string>& args);
std::string usage_text();
std::string help_text();

// The whole program: returns its exit status.
// `config` is the program's environment, read once by `main`.
int agent_main(const std::vector<std::string>& args, const shell::Config& config);

}  // namespace trevane::agent
