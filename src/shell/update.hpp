// Updates published on the service's web site: the small JSON feed that names the latest version,
// the comparison with our own version, and the download of the new Debian package into the
// application folder's "updates" folder, verified against the feed's SHA-256 digest before the
// page may offer to install it.
//
// Installing a .deb runs its maintainer scripts as root, so nothing unverified is ever handed to
// the installer: a package comes only over https from the service's web domain (or a subdomain),
// every redirect is held to the same rule, and a feed without a digest never yields a finished
// download.
//
// Download states, each transition made by one function under `mutex_`:
//   idle        -> downloading   start_download(), when an update is published
//   error       -> downloading   start_download() again
//   done (older version) -> downloading   start_download() for a newer version
//   downloading -> verifying     the worker, once the body is in and its digest matches
//   verifying   -> done          the worker, after the rename into place
//   downloading -> done          the worker, when a matching package was already on disk
//   downloading, verifying -> error   the worker, on any failure
// "done" for the latest version stays: a start only answers the state. The state lives in
// memory; after a restart a package already on disk is recognised by its digest.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/environment.hpp"

namespace trevane::shell {

// Seconds for which an answer of the feed, or its failure, is reused.
inline constexpr double UPDATE_CHECK_TTL = 3600;

struct UpdateSettings {
  std::string check_url;          // the feed (UPDATE_CHECK_URL); empty: no update is ever offered
  std::string download_page_url;  // DOWNLOAD_PAGE_URL, for the manual download
  std::string web_domain;         // packages come from this host or a subdomain of it
  // Plain http to a loopback host, for tests against a local feed; never set by the build.
  bool allow_loopback_http = false;

  // The build's values (CMake cache variables), each overridden by the program's configuration
  // (the environment variables of the same names: TREVANE_UPDATE_CHECK_URL,
  // TREVANE_DOWNLOAD_PAGE_URL, TREVANE_WEB_DOMAIN); TREVANE_UPDATE_LOOPBACK_HTTP=1 sets
  // `allow_loopback_http`.
  static UpdateSettings from_build_and(const Config& config);
};

// The dot-separated parts of a version text that are made of digits only, as numbers; the other
// parts are dropped ("1.2.0-beta" gives 1, 2). Parts too large for a number count as dropped.
std::vector<unsigned long long> version_parts(std::string_view text);
// True when `feed_version` is not empty and its parts compare greater than those of `current`
// (element by element; of two lists where one is a prefix of the other, the longer is greater).
bool update_available(std::string_view feed_version, std::string_view current);

// The answer of an update check. Without an update only `update` and `current` are meaningful.
struct UpdateCheck {
  bool update = false;
  std::string current;
  std::string latest;
  std::string url;     // the download page
  std::string deb;     // the package
  std::string sha256;  // lower case, empty when the feed gives none
  std::string notes;
  // Why the feed could not be read ("réseau": no answer or an error status; "flux illisible":
  // not the JSON object it promises); empty when it was read, or when no feed is configured.
  // Lets the page say it could not check rather than "à jour".
  std::string unchecked;
};

// The answer for a feed body; a body that is not a JSON object, or has no newer `version`, gives
// no update. `version` may be a number, taken as its text.
UpdateCheck parse_feed(const std::string& body, std::string_view current,
                       const UpdateSettings& settings);

// Whether a package may be fetched from `url`: https (or http to a loopback host when the
// settings allow it), a host that is the web domain or ends in "." + the domain (letter case
// ignored), no user name in the authority, and a path ending in ".deb" (letter case ignored).
bool package_url_allowed(const std::string& url, const UpdateSettings& settings);

// "KoviraTrevane-{version}" with every character of the feed's version text other than letters,
// digits, ".", "+", "~" and "-" replaced by "_", so no version can name a path elsewhere.
std::string package_stem(std::string_view version);

// Lower-case hexadecimal SHA-256 of a file's contents; throws std::runtime_error when it cannot
// be read.
std::string file_sha256(const std::filesystem::path& path);

struct DownloadState {
  std::string state = "idle";  // idle, downloading, verifying, done, error
  int pct = 0;                 // 0 to 100
  std::string msg;
  std::optional<std::string> path;     // the package, once done
  std::optional<std::string> version;  // being or last downloaded
};

class Updater {
 public:
  // Monotonic seconds; the steady clock when empty (tests pass their own).
  using Clock = std::function<double()>;

  Updater(UpdateSettings settings, std::filesystem::path updates_dir, std::string current,
          Clock clock = {});
  // Aborts a download in progress (its ".part" file is removed) and waits for the worker.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The feed's answer, reused for UPDATE_CHECK_TTL seconds, failures included. The feed is
  // fetched without holding any lock: two checks at once may both ask it, the later one stays.
  // `retry_failed` (a check the photographer asked for) asks the feed again when the cached
  // answer is a failure: the network that was down at start-up may be back.
  UpdateCheck check(bool retry_failed = false);

  // Absent when no update is published. Otherwise the state after the start: a download already
  // running, or finished for the latest version, is left alone and only answered.
  std::optional<DownloadState> start_download();

  DownloadState progress() const;

  // The finished package, when the state is "done" and the file is still there.
  std::optional<std::filesystem::path> ready_package() const;

  const UpdateSettings& settings() const { return settings_; }

 private:
  void download(const UpdateCheck& answer);
  // Streams the package into `part`, following allowed redirects; answers the body's digest.
  std::string fetch_package(const std::string& url, const std::filesystem::path& part);
  void set_progress(int pct);

  UpdateSettings settings_;
  std::filesystem::path updates_dir_;
  std::string current_;
  Clock clock_;

  std::mutex cache_mutex_;
  double cache_time_ = 0;
  std::optional<UpdateCheck> cache_;

  mutable std::mutex mutex_;
  DownloadState state_;
  std::thread worker_;
  std::atomic<bool> stopping_{false};
};

}  // namespace trevane::shell
