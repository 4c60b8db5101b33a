// The application's start-up: options, banner, the choice between the native window and the
// browser, the server on 127.0.0.1 and the session token. `app_main` is the whole program;
// the pieces below are exposed for tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/environment.hpp"

namespace trevane::panel {

inline constexpr int DEFAULT_PORT = 8788;

struct AppOptions {
  bool no_reload = false, browser = false, window = false, help = false;
};

// Throws std::invalid_argument with the French message for an unknown option.
AppOptions parse_app_options(const std::vector<std::string>& args);
std::string app_help_text();

// TREVANE_PORT parsed as a decimal integer, else 8788; throws std::invalid_argument otherwise.
int port_from_env(const char* value);

// TREVANE_DECODE_TIME_LIMIT: the seconds a decoder may spend on one photo before it is given up,
// for the page's pictures and a run's developments alike (a slow machine lengthens it); absent
// when unset, std::invalid_argument when not a positive number.
std::optional<double> decode_time_limit_from_env(const char* value);

// The first of preferred .. preferred + 24 that binds on 127.0.0.1, else one the system assigns.
int find_free_port(int preferred);

// Whether this application already answers at `url` (its page names it near the top).
bool instance_running(const std::string& url);

// The packaged program drops its launch arguments (the desktop may pass its own). `config` is the
// program's environment, read once by `main`.
int app_main(const std::vector<std::string>& args, const shell::Config& config);

}  // namespace trevane::panel
