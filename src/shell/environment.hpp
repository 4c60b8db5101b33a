// The environment variables our programs read, read once: each `main` takes a Config with
// Config::from_environment() before it starts a thread (so no later setenv can race a read) and
// passes it, or what it settles, down. Nothing below a `main` calls getenv. Where a setting also
// has a command-line flag and a build default, the flag wins over the environment, which wins
// over the build's value; each resolution sits with the subsystem that owns the setting
// (`service::service_config`, `UpdateSettings::from_build_and`, `Locations::from_config`).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace trevane::shell {

// The value of a variable as set, absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

struct Config {
  // Application locations.
  std::string home;                         // HOME (empty: the account's home from passwd)
  std::optional<std::string> trevane_home;  // TREVANE_HOME as set; empty selects the default
  // The application's server and window.
  std::optional<std::string> port;   // TREVANE_PORT as written; the panel parses it
  // TREVANE_DECODE_TIME_LIMIT as written: seconds a page picture or a run's photo may take
  std::optional<std::string> decode_time_limit;
  std::optional<std::string> token;  // TREVANE_TOKEN; empty or absent: a new one is drawn
  std::string ui;                    // TREVANE_UI: "window", "browser" or empty
  bool no_browser = false;           // TREVANE_NO_BROWSER set and not empty
  bool has_display = false;          // DISPLAY or WAYLAND_DISPLAY set and not empty
  // The Kovira service; each absent when unset or empty.
  std::optional<std::string> kovira_api;    // KOVIRA_API
  std::optional<std::string> supabase_url;  // KOVIRA_SUPABASE_URL
  std::optional<std::string> anon_key;      // KOVIRA_SUPABASE_ANON_KEY
  std::optional<std::string> email;         // KOVIRA_EMAIL, as set
  std::optional<std::string> password;      // KOVIRA_PASSWORD, as set
  // Scene detection: the folder of the model files (TREVANE_MODELS, when not empty).
  std::optional<std::filesystem::path> models_dir;
  // The update feed, each absent when unset or empty.
  std::optional<std::string> update_check_url;   // TREVANE_UPDATE_CHECK_URL
  std::optional<std::string> download_page_url;  // TREVANE_DOWNLOAD_PAGE_URL
  std::optional<std::string> web_domain;         // TREVANE_WEB_DOMAIN
  bool update_loopback_http = false;             // TREVANE_UPDATE_LOOPBACK_HTTP=1
  // A develop worker's parent as the parent said it (TREVANE_DEVELOP_PARENT).
  std::optional<std::string> develop_parent;

  static Config from(const EnvLookup& lookup);
  // This process's environment, now.
  static Config from_environment();
};

// The lookup of this process's environment, for Config::from.
std::optional<std::string> process_env(const char* name);

// The process's configuration, for the few settings that are the process's own rather than a
// call's (its locations, the credentials' default context). `main` sets it first thing, before
// any thread; a program without a main of ours (a test program, a benchmark) gets its
// environment, read at the first use.
void set_process_config(Config config);
const Config& process_config();

}  // namespace trevane::shell
