// Where everything the user owns lives. The program's own folder and the watched photo folder are
// never written: settings, looks, profiles and the per-folder session databases all go to one
// application folder in the user's home (TREVANE_HOME points elsewhere, e.g. for a second setup).
//
// The places are fixed once per process by `locations()`; tests build their own `Locations` for a
// temporary folder with `Locations::from` so they never touch the real home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/environment.hpp"

namespace trevane::shell {

namespace fs = std::filesystem;

struct Locations {
  fs::path home;      // the user's home, for "~" in watched-folder paths
  fs::path base_dir;  // the program's own folder (the source tree in developer mode), never written
  bool is_bundle = false;  // packaged install: only the user's folders count as LUT folders
  fs::path app_dir;
  fs::path luts_dir;
  fs::path profiles_dir;
  fs::path sessions_dir;
  fs::path settings_path;
  fs::path state_path;
  fs::path hald_path;

  // `trevane_home` is the value of TREVANE_HOME: absent or empty selects the platform default
  // under `home`, anything else is used as given.
  static Locations from(const fs::path& home, std::optional<std::string_view> trevane_home,
                        const fs::path& base_dir, bool is_bundle);
  // From the program's configuration (HOME, TREVANE_HOME) and its executable.
  static Locations detect(const Config& config);

  // Creates the application folder and its "luts" folder; throws fs::filesystem_error when the
  // home cannot hold them (every writer needs them, so there is nothing sensible to fall back to).
  void ensure_dirs() const;

  // Never fails; the watched folder need not exist.
  std::string session_key(const fs::path& watch) const;
  fs::path session_dir(const fs::path& watch) const;
  // Without `create_parent` nothing is created: readers treat a missing database as "nothing
  // processed yet".
  fs::path session_db(const fs::path& watch, bool create_parent = false) const;

  // One-way copy of a settings file and .cube looks left in the program's folder by older
  // developer installs. Never overwrites, never deletes, so it runs at every start.
  void migrate_legacy() const;

  std::vector<fs::path> lut_dirs() const;
  // Only the last component of `name` counts, so a name can never reach outside the LUT folders.
  std::optional<fs::path> find_lut(std::string_view name) const;
};

// The process's locations, computed on first use from the process's configuration.
const Locations& locations();

// Shorthands on `locations()`.
void ensure_dirs();
std::string session_key(const fs::path& watch);
fs::path session_dir(const fs::path& watch);
fs::path session_db(const fs::path& watch, bool create_parent = false);
void migrate_legacy();
std::vector<fs::path> lut_dirs();
std::optional<fs::path> find_lut(std::string_view name);

// A leading "~" or "~user" replaced by that home folder; an unknown user leaves the text as it is.
std::string expand_user(const std::string& text, const fs::path& home);
// Against the process's home.
std::string expand_user(const std::string& text);

// The watched folder as the session key sees it: leading "~" expanded against `home`, made
// absolute, links and "."/".." resolved as far as the path exists, the rest kept as written.
std::string resolve_watch_path(const fs::path& watch, const fs::path& home);
// First 16 lower-case hex digits of the SHA-1 of the resolved path's UTF-8 text.
std::string session_key(const fs::path& watch, const fs::path& home);

// Developer mode means the executable sits inside the source checkout or its build tree (both
// known at compile time); anything else is an installed copy, which must never write next to
// itself. Paths are compared component by component after resolving links.
bool is_developer_executable(const fs::path& exe, const fs::path& source_dir,
                             const fs::path& binary_dir);

}  // namespace trevane::shell
