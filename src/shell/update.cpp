// The update feed, the version comparison and the package download (see update.hpp for the rules
// and the state machine). libcurl does the transfers; OpenSSL's EVP interface the digest.
//
// Redirects are followed by hand, at most five, so that every hop passes the same host and path
// rule as the feed's URL: letting libcurl follow them would let a redirect lead anywhere.
#include "shell/update.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/hex.hpp"

#ifndef TREVANE_UPDATE_CHECK_URL
// Build-time fallbacks for the settings; a non-empty environment variable of the same name wins at
// run time, see from_build_and_env().
#define TREVANE_UPDATE_CHECK_URL ""
#endif
#ifndef TREVANE_DOWNLOAD_PAGE_URL
#define TREVANE_DOWNLOAD_PAGE_URL ""
#endif
#ifndef TREVANE_WEB_DOMAIN
#define TREVANE_WEB_DOMAIN ""
#endif

namespace trevane::shell {

namespace fs = std::filesystem;

namespace {

// Limits the whole feed request, connection included. The package has no such total limit, since
// its duration depends on its size; it gets a connect time-out and a stall time-out instead.
constexpr long FEED_TIMEOUT_MS = 4000;
constexpr std::size_t FEED_MAX_BYTES = 1 << 20;
constexpr long CONNECT_TIMEOUT_S = 8;
constexpr long READ_TIMEOUT_S = 60;
constexpr long CHUNK_BYTES = 262144;
constexpr int MAX_REDIRECTS = 5;

const char* const DONE_MSG = "Prête à installer";

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// curl_global_init must run once before any handle is made. check() and the download worker may
// both get here first, on different threads, hence the once_flag.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns a curl handle for one scope. The handle is null when curl could not create it, so users
// test h before setting options.
struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

// Scheme and host are lower-cased for comparison; the path keeps its case. A password without a
// user name also sets has_user.
struct UrlParts {
  std::string scheme, host, path;
  bool has_user = false;
};

// Parses with libcurl's own URL parser, the library that later does the transfer, so the host that
// is checked is read the same way as the host that is contacted.
std::optional<UrlParts> split_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  // No guessing of a scheme: "kovira.app/x.deb" is not a URL.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [u](CURLUPart which) -> std::optional<std::string> {
    // curl_url_get allocates the text, so it is copied and then released with curl_free.
    char* text = nullptr;
    if (curl_url_get(u, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
  };
  UrlParts p;
  auto scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST), path = part(CURLUPART_PATH);
  if (!scheme || !host || !path) return std::nullopt;
  p.scheme = lower(*scheme);
  p.host = lower(*host);
  p.path = *path;
  p.has_user = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  return p;
}

bool loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// A SHA-256 digest is 32 bytes, hence 64 digits. Either case passes here; download() lowers the
// text first.
bool is_sha256_hex(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

struct Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Digest() {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 indisponible");
  }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  void update(const char* data, std::size_t n) {
    if (EVP_DigestUpdate(ctx, data, n) != 1) throw std::runtime_error("SHA-256 a échoué");
  }
  std::string finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx, out, &n) != 1) throw std::runtime_error("SHA-256 a échoué");
    return base::hex(std::string_view(reinterpret_cast<const char*>(out), n));
  }
};

// Refusal of the feed's package URL; the page shows it after "Échec du téléchargement : ".
std::string refusal(const UpdateSettings& s) {
  return "URL de mise à jour non autorisée (" + s.web_domain + "/*.deb attendu)";
}

// A download that cannot go on. Its text reaches the user, because download() appends what() to
// the error message.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returning fewer bytes than offered makes curl abort the transfer, so a feed over the limit is
// dropped whole, never cut short and parsed.
size_t collect_feed(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  if (body->size() + size * count > FEED_MAX_BYTES) return 0;
  body->append(data, size * count);
  return size * count;
}

// Returns the body only for a complete 200 response. Any other outcome gives nullopt, which
// check() turns into an answer without an update.
std::optional<std::string> fetch_feed(const UpdateSettings& s) {
  if (s.check_url.empty()) return std::nullopt;
  global_init();
  Easy easy;
  if (!easy.h) return std::nullopt;
  std::string body;
  curl_easy_setopt(easy.h, CURLOPT_URL, s.check_url.c_str());
  curl_easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Even when the feed's own URL is http, a redirect may only lead to https.
  curl_easy_setopt(easy.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.h, CURLOPT_MAXREDIRS, static_cast<long>(MAX_REDIRECTS));
  // Keeps curl from using signals for its time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.h, CURLOPT_TIMEOUT_MS, FEED_TIMEOUT_MS);
  curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, &collect_feed);
  curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(easy.h) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  return body;
}

// The transfer of one package into its ".part" file, with the digest fed as bytes arrive.
struct Transfer {
  int fd = -1;
  Digest digest;
  curl_off_t received = 0;
  curl_off_t expected = 0;  // Content-Length, 0 when unknown
  bool write_failed = false;
  // Points at the Updater's flag, so both curl callbacks see a shutdown while the transfer runs.
  std::atomic<bool>* stopping = nullptr;
  std::function<void(int)> on_progress;
  CURL* h = nullptr;
};

size_t write_chunk(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const size_t n = size * count;
  if (t.stopping->load()) return 0;
  if (t.received == 0) {
    curl_off_t length = -1;
    curl_easy_getinfo(t.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.expected = length > 0 ? length : 0;
  }
  if (!base::write_all(t.fd, std::string_view(data, n))) {
    t.write_failed = true;
    return 0;
  }
  t.digest.update(data, n);
  t.received += static_cast<curl_off_t>(n);
  if (t.expected > 0)
    t.on_progress(static_cast<int>(std::min<curl_off_t>(99, t.received * 100 / t.expected)));
  return n;
}

// Curl calls this regularly even when no data arrives, so a stalled transfer also notices the
// stop; write_chunk alone would wait for the next bytes. A non-zero result aborts.
int watch_stop(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(self)->stopping->load() ? 1 : 0;
}

}  // namespace

UpdateSettings UpdateSettings::from_build_and(const Config& config) {
  UpdateSettings s;
  s.check_url = config.update_check_url.value_or(TREVANE_UPDATE_CHECK_URL);
  s.download_page_url = config.download_page_url.value_or(TREVANE_DOWNLOAD_PAGE_URL);
  s.web_domain = lower(config.web_domain.value_or(TREVANE_WEB_DOMAIN));
  s.allow_loopback_http = config.update_loopback_http;
  return s;
}

// Splits at the dots and keeps the parts made only of digits: "1.2.10" gives {1, 2, 10}. A part
// that is empty, holds another character or overflows is left out, not read as 0, so "1.4.0-beta"
// gives {1, 4}.
std::vector<unsigned long long> version_parts(std::string_view text) {
  std::vector<unsigned long long> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    unsigned long long value = 0;
    const bool digits = !part.empty() && std::all_of(part.begin(), part.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      if (ec == std::errc() && ptr == part.data() + part.size()) parts.push_back(value);
    }
    start = end + 1;
  }
  return parts;
}

// Numbers are compared, not text, so 1.10 is newer than 1.9. A longer version is newer than its
// own prefix: 1.2.0 counts as an update over 1.2.
bool update_available(std::string_view feed_version, std::string_view current) {
  if (feed_version.empty()) return false;
  // std::vector's ordering is the lexicographic one: element by element, a prefix is smaller.
  return version_parts(feed_version) > version_parts(current);
}

UpdateCheck parse_feed(const std::string& body, std::string_view current,
                       const UpdateSettings& settings) {
  UpdateCheck answer;
  answer.current = std::string(current);
  const auto feed = nlohmann::json::parse(body, nullptr, false);
  if (!feed.is_object()) {
    answer.unchecked = "flux illisible";
    return answer;
  }
  auto text = [&feed](const char* name) -> std::string {
    const auto it = feed.find(name);
    if (it == feed.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return {};
  };
  const std::string version = text("version");
  if (!update_available(version, current)) return answer;
  answer.update = true;
  answer.latest = version;
  const std::string url = text("url");
  const std::string deb = text("deb");
  answer.url = url.empty() ? settings.download_page_url : url;
  answer.deb = deb.empty() ? url : deb;
  answer.sha256 = lower(text("sha256"));
  answer.notes = text("notes");
  return answer;
}

// Applied to the first URL and again to every redirect target. The URL needs an accepted host and
// scheme, no user or password, and a path ending in .deb; a query string is not part of the path.
// Without a configured domain nothing passes.
bool package_url_allowed(const std::string& url, const UpdateSettings& settings) {
  const auto p = split_url(url);
  if (!p || p->has_user || settings.web_domain.empty()) return false;
  const std::string domain = lower(settings.web_domain);
  // The added dot makes this match whole labels: for example.com, cdn.example.com passes and
  // notexample.com does not. Plain http to a loopback host must meet this rule too, so web_domain
  // has to name that host.
  const bool host_ok = p->host == domain || ends_with(p->host, "." + domain);
  const bool scheme_ok =
      p->scheme == "https" ||
      (p->scheme == "http" && settings.allow_loopback_http && loopback_host(p->host));
  return host_ok && scheme_ok && ends_with(lower(p->path), ".deb");
}

// The version comes from the feed and becomes a file name. Replacing other characters, slashes
// included, keeps the file directly inside the updates folder: "1.2/x" ends in "1.2_x".
std::string package_stem(std::string_view version) {
  std::string stem = "KoviraTrevane-";
  for (char c : version) {
    const bool keep =
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '~' || c == '-';
    stem.push_back(keep ? c : '_');
  }
  return stem;
}

// Hashes in 64 KiB pieces, so memory use does not grow with the package. Throws when the file
// cannot be opened or read; in download() that ends in the "error" state.
std::string file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("lecture impossible : " + path.string());
  Digest digest;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("lecture impossible : " + path.string());
    }
    if (n == 0) break;
    digest.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return digest.finish();
}

Updater::Updater(UpdateSettings settings, fs::path updates_dir, std::string current, Clock clock)
    : settings_(std::move(settings)),
      updates_dir_(std::move(updates_dir)),
      current_(std::move(current)),
      clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = &base::now_monotonic;
  }
}

Updater::~Updater() {
  // The flag goes up before the lock is taken: a running transfer begins to abort, and a
  // start_download() that gets the mutex later refuses to start a new worker.
  stopping_ = true;
  std::thread worker;
  {
    std::lock_guard guard(mutex_);
    worker = std::move(worker_);
  }
  // Joined without holding mutex_, because the worker needs that mutex to record its last state;
  // joining under the lock would deadlock.
  if (worker.joinable()) worker.join();
}

UpdateCheck Updater::check(bool retry_failed) {
  const double now = clock_();
  {
    std::lock_guard guard(cache_mutex_);
    const bool fresh = cache_ && now - cache_time_ < UPDATE_CHECK_TTL;
    if (fresh && !(retry_failed && !cache_->unchecked.empty())) return *cache_;
  }
  UpdateCheck answer;
  answer.current = current_;
  if (const auto body = fetch_feed(settings_)) answer = parse_feed(*body, current_, settings_);
  else if (!settings_.check_url.empty()) answer.unchecked = "réseau";
  std::lock_guard guard(cache_mutex_);
  cache_time_ = now;
  cache_ = answer;
  return answer;
}

// Returns nullopt when there is no update, otherwise the state after the call. Calling again
// during a download is harmless and just reports it; after an error it starts a new attempt.
std::optional<DownloadState> Updater::start_download() {
  const UpdateCheck answer = check();
  if (!answer.update) return std::nullopt;
  std::thread finished;
  DownloadState copy;
  {
    std::lock_guard guard(mutex_);
    const bool busy = state_.state == "downloading" || state_.state == "verifying";
    // A finished package only counts for the version the feed offers now, so a newer release
    // starts another download.
    const bool ready = state_.state == "done" && state_.version == answer.latest;
    if (busy || ready || stopping_) return state_;
    state_ = DownloadState{"downloading", 0, "Téléchargement…", std::nullopt, answer.latest};
    // The previous worker has set its last state already; it only has to return.
    finished = std::move(worker_);
    // The worker gets its own copy of the answer. It is stored while mutex_ is held, so the
    // destructor finds either this thread or none.
    worker_ = std::thread([this, answer] { download(answer); });
    copy = state_;
  }
  if (finished.joinable()) finished.join();
  return copy;
}

DownloadState Updater::progress() const {
  std::lock_guard guard(mutex_);
  return state_;
}

// Reports a package only in the "done" state and only if its file is still there, as it may have
// been deleted since.
std::optional<fs::path> Updater::ready_package() const {
  std::optional<std::string> path;
  {
    std::lock_guard guard(mutex_);
    if (state_.state == "done") path = state_.path;
  }
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
  return fs::path(*path);
}

void Updater::set_progress(int pct) {
  std::lock_guard guard(mutex_);
  state_.pct = pct;
}

// Runs on the worker thread. Failures are caught here and become the "error" state, since an
// exception leaving a thread would end the process.
void Updater::download(const UpdateCheck& answer) {
  const std::string url = answer.deb.empty() ? answer.url : answer.deb;
  const std::string expected = lower(answer.sha256);
  const fs::path final_path = updates_dir_ / (package_stem(answer.latest) + ".deb");
  // The unfinished file has its own name, so the .deb name is given only to a file whose digest
  // matched. Both lie in one folder, which lets the rename replace an older file in a single step.
  const fs::path part = updates_dir_ / (package_stem(answer.latest) + ".part");
  auto finish = [this](std::string state, std::string msg, std::optional<std::string> path) {
    std::lock_guard guard(mutex_);
    state_.state = std::move(state);
    state_.msg = std::move(msg);
    if (state_.state == "done") {
      state_.pct = 100;
      state_.path = std::move(path);
    }
  };
  try {
    if (!package_url_allowed(url, settings_)) throw Failure(refusal(settings_));
    // The installer runs the package's scripts as root: without a digest to hold it to, the
    // package is left to the manual download, where the photographer sees where it comes from.
    if (expected.empty())
      throw Failure(
          "aucune empreinte SHA-256 publiée pour cette version, installation automatique "
          "refusée — utilise le lien de téléchargement manuel");
    if (!is_sha256_hex(expected))
      throw Failure("empreinte SHA-256 invalide — téléchargement rejeté");
    fs::create_directories(updates_dir_);
    std::error_code ec;
    // A package left by an earlier run is reused if its digest still matches. Otherwise it is
    // fetched again and the rename overwrites it.
    if (fs::is_regular_file(final_path, ec) && file_sha256(final_path) == expected) {
      finish("done", DONE_MSG, final_path.string());
      return;
    }
    if (fetch_package(url, part) != expected) {
      fs::remove(part, ec);
      throw Failure("empreinte SHA-256 invalide — téléchargement rejeté");
    }
    {
      std::lock_guard guard(mutex_);
      state_.state = "verifying";
      state_.pct = 100;
      state_.msg = "Vérification…";
    }
    fs::rename(part, final_path);
    finish("done", DONE_MSG, final_path.string());
  } catch (const std::exception& e) {
    std::error_code ec;
    // Uses the error_code form, which does not throw if the file was never created.
    fs::remove(part, ec);
    finish("error", std::string("Échec du téléchargement : ") + e.what(), std::nullopt);
  }
}

// Downloads into part and returns the digest of what was written. Every hop starts over with a new
// file, digest and curl handle, so the body of a redirect response ends up in neither the package
// nor its digest.
std::string Updater::fetch_package(const std::string& first_url, const fs::path& part) {
  global_init();
  std::string url = first_url;
  for (int hop = 0;; ++hop) {
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure("écriture impossible : " + part.string());
    Transfer t;
    t.fd = fd;
    t.stopping = &stopping_;
    t.on_progress = [this](int pct) { set_progress(pct); };
    Easy easy;
    t.h = easy.h;
    if (!easy.h) {
      ::close(fd);
      throw Failure("libcurl indisponible");
    }
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR,
                     settings_.allow_loopback_http ? "http,https" : "https");
    curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy.h, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    // A read time-out: the transfer fails when fewer than one byte a second moves for 60 s.
    curl_easy_setopt(easy.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy.h, CURLOPT_LOW_SPEED_TIME, READ_TIMEOUT_S);
    curl_easy_setopt(easy.h, CURLOPT_BUFFERSIZE, CHUNK_BYTES);
    // Makes a status of 400 or more a curl error, with its text in the error buffer. The status
    // check further down then handles the rest, such as 204.
    curl_easy_setopt(easy.h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, &write_chunk);
    curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy.h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy.h, CURLOPT_XFERINFOFUNCTION, &watch_stop);
    curl_easy_setopt(easy.h, CURLOPT_XFERINFODATA, &t);
    const CURLcode rc = curl_easy_perform(easy.h);
    // close() can report a write error that was delayed until now, so its result counts as part of
    // the write.
    const bool closed = ::close(fd) == 0;
    // The order decides the message. A stop or a failed write also makes curl return an error, so
    // both are tested before rc, which would only give a vaguer text.
    if (stopping_) throw Failure("téléchargement interrompu");
    if (t.write_failed || !closed) throw Failure("écriture impossible : " + part.string());
    if (rc != CURLE_OK) throw Failure(error[0] ? error : curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* next = nullptr;
      // Curl gives the target as an absolute URL, even for a relative Location header. The text
      // belongs to the handle, so it is copied into url before the handle goes away at the end of
      // this pass.
      curl_easy_getinfo(easy.h, CURLINFO_REDIRECT_URL, &next);
      if (!next) throw Failure("redirection sans destination");
      // hop counts the redirects already followed: those seen at hop 0 to 4 are taken, and one at
      // hop 5 fails, so at most six requests are made.
      if (hop >= MAX_REDIRECTS) throw Failure("trop de redirections");
      url = next;
      if (!package_url_allowed(url, settings_)) throw Failure(refusal(settings_));
      set_progress(0);
      continue;
    }
    if (status != 200) throw Failure("HTTP " + std::to_string(status));
    return t.digest.finish();
  }
}

}  // namespace trevane::shell
