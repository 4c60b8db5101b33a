// Application locations, the session key of a watched folder, the legacy migration and LUT lookup.
//
// Packaged or developer mode: the build bakes in the source and build folders. An executable that
// lives inside either of them runs in developer mode, with the source tree as its base folder
// (older developer installs left settings.json and .cube files there, and its looks are found
// directly). Any other location is an installed copy: its base folder is the executable's own
// folder, which is only ever read, and only the user's "luts" folder serves looks.
#include "shell/config.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/hex.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#ifndef TREVANE_SOURCE_DIR
#define TREVANE_SOURCE_DIR ""
#endif
#ifndef TREVANE_BINARY_DIR
#define TREVANE_BINARY_DIR ""
#endif

namespace trevane::shell {

namespace {

// Limits link chasing the way the kernel does (ELOOP after 40), so a link cycle ends the
// resolution instead of the program.
constexpr int kMaxLinkHops = 40;

std::string home_of_user(const std::string& user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (user.empty()) {
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  } else if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    return {};
  }
  return found->pw_dir ? found->pw_dir : "";
}

fs::path user_home(const std::string& home) {
  // An empty HOME is as good as none: it would put the application folder in the current one.
  if (!home.empty()) return home;
  return home_of_user({});
}

std::vector<std::string> split_components(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Like realpath, but a component that does not exist (or cannot be examined) is taken as
// written and the walk goes on, so ".." after it still climbs lexically.
std::string resolve_existing_prefix(const std::string& absolute) {
  std::vector<std::string> pending = split_components(absolute);
  std::reverse(pending.begin(), pending.end());  // back() is the next component
  std::string resolved;                          // empty stands for the root
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      resolved.erase(std::min(resolved.size(), resolved.rfind('/')));
      continue;
    }
    std::string next = resolved + "/" + part;
    struct stat st {};
    if (hops < kMaxLinkHops && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // st_size is 0 for links of pseudo file systems, hence the floor.
      std::string target(std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 4096), '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n > 0 && static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        ++hops;
        if (target[0] == '/') resolved.clear();
        std::vector<std::string> inner = split_components(target);
        pending.insert(pending.end(), inner.rbegin(), inner.rend());
        continue;
      }
    }
    resolved = std::move(next);
  }
  return resolved.empty() ? "/" : resolved;
}

std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 indisponible dans OpenSSL");
  }
  return base::hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

bool copy_contents(int in, int out) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!base::write_all(out, std::string_view(buf, static_cast<size_t>(n)))) return false;
  }
}

// Copies a regular file with its permission bits and times, never replacing `dst`: the copy is
// written beside it under a private name and then hard-linked into place, which fails if `dst`
// appeared meanwhile. A half-written copy therefore never blocks a later migration.
bool copy_new_file(const fs::path& src, const fs::path& dst) {
  static std::atomic<unsigned> counter{0};
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  const fs::path tmp =
      dst.parent_path() / ("." + dst.filename().string() + ".migrating-" +
                           std::to_string(::getpid()) + "-" + std::to_string(counter++));
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
#ifdef __APPLE__
  const timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
  const timespec times[2] = {st.st_atim, st.st_mtim};
#endif
  bool ok = copy_contents(in, out) && ::fchmod(out, st.st_mode & 07777) == 0 &&
            ::futimens(out, times) == 0;
  ok = (::close(out) == 0) && ok;
  ::close(in);
  if (ok) {
    if (::link(tmp.c_str(), dst.c_str()) != 0) {
      // Filesystems without hard links: fall back to a rename guarded by an existence check.
      std::error_code ec;
      ok = errno != EEXIST && !fs::exists(fs::symlink_status(dst, ec)) &&
           ::rename(tmp.c_str(), dst.c_str()) == 0;
    }
  }
  ::unlink(tmp.c_str());
  return ok;
}

fs::path executable_path() {
  std::error_code ec;
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  buf.resize(std::strlen(buf.c_str()));
  fs::path exe = fs::weakly_canonical(buf, ec);
#else
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
#endif
  return ec ? fs::path() : exe;
}

bool path_within(const fs::path& child, const fs::path& parent) {
  if (parent.empty() || child.empty()) return false;
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;  // trailing separator of the parent
    if (c == child.end() || *c != *p) return false;
  }
  return true;
}

}  // namespace

Locations Locations::from(const fs::path& home, std::optional<std::string_view> trevane_home,
                          const fs::path& base_dir, bool is_bundle) {
  Locations loc;
  loc.home = home;
  loc.base_dir = base_dir;
  loc.is_bundle = is_bundle;
  if (trevane_home && !trevane_home->empty()) {
    loc.app_dir = fs::path(*trevane_home);
  } else {
#ifdef __APPLE__
    loc.app_dir = home / "Library" / "Application Support" / "Kovira Trevane";
#else
    loc.app_dir = home / ".kovira-trevane";
#endif
  }
  loc.luts_dir = loc.app_dir / "luts";
  loc.profiles_dir = loc.app_dir / "profiles";
  loc.sessions_dir = loc.app_dir / "sessions";
  loc.settings_path = loc.app_dir / "settings.json";
  loc.state_path = loc.app_dir / "app_state.json";
  loc.hald_path = loc.app_dir / "hald_identity.png";
  return loc;
}

Locations Locations::detect(const Config& config) {
  const fs::path exe = executable_path();
  const bool developer = is_developer_executable(exe, TREVANE_SOURCE_DIR, TREVANE_BINARY_DIR);
  std::error_code ec;
  fs::path base = developer ? fs::canonical(TREVANE_SOURCE_DIR, ec) : exe.parent_path();
  if (ec) base.clear();
  std::optional<std::string_view> trevane_home;
  if (config.trevane_home) trevane_home = *config.trevane_home;
  return from(user_home(config.home), trevane_home, base, !developer);
}

void Locations::ensure_dirs() const {
  fs::create_directories(app_dir);
  fs::create_directories(luts_dir);
}

std::string Locations::session_key(const fs::path& watch) const {
  return shell::session_key(watch, home);
}

fs::path Locations::session_dir(const fs::path& watch) const {
  return sessions_dir / session_key(watch);
}

fs::path Locations::session_db(const fs::path& watch, bool create_parent) const {
  const fs::path dir = session_dir(watch);
  if (create_parent) fs::create_directories(dir);
  return dir / "_trevane.db";
}

void Locations::migrate_legacy() const {
  ensure_dirs();
  if (base_dir.empty()) return;
  std::error_code ec;
  const fs::path legacy_settings = base_dir / "settings.json";
  if (fs::exists(legacy_settings, ec) && !fs::exists(fs::symlink_status(settings_path, ec))) {
    copy_new_file(legacy_settings, settings_path);
  }
  fs::directory_iterator it(base_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".cube") != 0) continue;
    std::error_code ignored;
    if (!it->is_regular_file(ignored)) continue;
    const fs::path target = luts_dir / name;
    if (fs::exists(fs::symlink_status(target, ignored))) continue;
    copy_new_file(it->path(), target);
  }
}

std::vector<fs::path> Locations::lut_dirs() const {
  std::vector<fs::path> dirs{luts_dir};
  if (!is_bundle && !base_dir.empty()) dirs.push_back(base_dir);
  return dirs;
}

std::optional<fs::path> Locations::find_lut(std::string_view name) const {
  const size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  for (const fs::path& dir : lut_dirs()) {
    const fs::path candidate = dir / std::string(base);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string expand_user(const std::string& text, const fs::path& home) {
  if (text.empty() || text[0] != '~') return text;
  const size_t slash = text.find('/');
  const std::string user =
      text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
  std::string dir = user.empty() ? home.string() : home_of_user(user);
  if (dir.empty()) return text;  // unknown user: "~name" is an ordinary folder name
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/" && !rest.empty()) return rest;
  return dir + rest;
}

std::string expand_user(const std::string& text) {
  return expand_user(text, locations().home);
}

std::string resolve_watch_path(const fs::path& watch, const fs::path& home) {
  std::string text = expand_user(watch.string(), home);
  if (text.empty() || text[0] != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    text = (ec ? std::string("/") : cwd.string()) + "/" + text;
  }
  return resolve_existing_prefix(text);
}

std::string session_key(const fs::path& watch, const fs::path& home) {
  return sha1_hex(resolve_watch_path(watch, home)).substr(0, 16);
}

bool is_developer_executable(const fs::path& exe, const fs::path& source_dir,
                             const fs::path& binary_dir) {
  if (exe.empty()) return false;
  auto resolved = [](const fs::path& p) {
    std::error_code ec;
    fs::path r = p.empty() ? p : fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
  };
  const fs::path e = resolved(exe);
  return path_within(e, resolved(source_dir)) || path_within(e, resolved(binary_dir));
}

const Locations& locations() {
  static const Locations loc = Locations::detect(process_config());
  return loc;
}

void ensure_dirs() {
  locations().ensure_dirs();
}
std::string session_key(const fs::path& watch) {
  return locations().session_key(watch);
}
fs::path session_dir(const fs::path& watch) {
  return locations().session_dir(watch);
}
fs::path session_db(const fs::path& watch, bool create_parent) {
  return locations().session_db(watch, create_parent);
}
void migrate_legacy() {
  locations().migrate_legacy();
}
std::vector<fs::path> lut_dirs() {
  return locations().lut_dirs();
}
std::optional<fs::path> find_lut(std::string_view name) {
  return locations().find_lut(name);
}

}  // namespace trevane::shell
