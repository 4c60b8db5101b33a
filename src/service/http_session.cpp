// libcurl behind the service client. Each request gets a fresh easy handle attached to one share
// handle that holds the connection cache, the DNS cache and the TLS session cache: easy handles
// are cheap, and a fresh one per request keeps threads from ever touching the same handle, while
// the shared cache still lets the upload threads reuse each other's idle keep-alive connections.
// The share's locks are held only while libcurl reads or updates a cache, never during a
// transfer, so three uploads really travel at the same time.
//
// Read time-out. libcurl has no socket read time-out; CURLOPT_TIMEOUT bounds the whole transfer
// and would cut a large upload on a slow but working uplink. The progress callback enforces an
// idle limit instead: the transfer fails when no byte has moved in either direction for `read`
// seconds. Before the first body byte moves the limit is connect + read, because the callback
// cannot tell the connection phase (bounded by CURLOPT_CONNECTTIMEOUT) from waiting for the
// answer. libcurl calls the callback about once a second while idle, so the limit holds to
// within a second.
//
// Resending. A keep-alive connection the server closed just as a request went out dies without
// an answer, and libcurl then sends the request again on a fresh connection, rewinding the body.
// The server may have received and kept the first one: for an upload that is a second photo on
// sale. A request that is not marked idempotent gets its body from a read callback that cannot
// rewind, so libcurl cannot resend it and the transfer fails instead. A connection that died
// before a single byte of the request went out is still retried: nothing reached the server.
//
// Cancelling. A stop must not wait for a stalled server: the same progress callback watches the
// calling thread's cancel flag and aborts the transfer once it is set.
//
// Certificates are always verified: nothing here touches CURLOPT_SSL_VERIFYPEER/VERIFYHOST.
#include "service/http_session.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>

namespace trevane::service::http {
namespace {

using Clock = std::chrono::steady_clock;

thread_local const std::atomic<bool>* cancel_flag = nullptr;

void global_init() {
  // curl_global_init is not thread-safe on every build; the first session does it once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// A borrowed body read once from the start; seeking back is refused (see "Resending").
struct OneWayBody {
  const std::string* data;
  size_t pos = 0;
};

size_t read_once(char* buffer, size_t size, size_t count, void* arg) {
  auto& body = *static_cast<OneWayBody*>(arg);
  const size_t n = std::min(size * count, body.data->size() - body.pos);
  std::memcpy(buffer, body.data->data() + body.pos, n);
  body.pos += n;
  return n;
}

struct IdleWatch {
  Clock::time_point last_move = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool moved = false;
  double connect = 0;
  double read = 0;
  bool expired = false;
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
};

int watch_idle(void* userdata, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& w = *static_cast<IdleWatch*>(userdata);
  if (w.cancel && w.cancel->load()) {
    w.cancelled = true;
    return 1;
  }
  const auto now = Clock::now();
  if (down != w.last_down || up != w.last_up) {
    w.last_down = down;
    w.last_up = up;
    w.last_move = now;
    w.moved = true;
    return 0;
  }
  const double limit = w.moved ? w.read : w.connect + w.read;
  if (std::chrono::duration<double>(now - w.last_move).count() > limit) {
    w.expired = true;
    return 1;  // aborts the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

std::string seconds_text(double s) {
  const double whole = std::round(s);
  if (std::fabs(s - whole) < 1e-9) return std::to_string(static_cast<long long>(whole));
  std::string text = std::to_string(s);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text;
}

struct EasyHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  ~EasyHandle() {
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

}  // namespace

CancelScope::CancelScope(const std::atomic<bool>& flag) : previous_(cancel_flag) {
  cancel_flag = &flag;
}

CancelScope::~CancelScope() {
  cancel_flag = previous_;
}

struct Session::Pool {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

Session::Session() : pool_(std::make_unique<Pool>()) {
  global_init();
  pool_->share = curl_share_init();
  if (!pool_->share) throw std::runtime_error("libcurl : partage impossible");
  curl_share_setopt(pool_->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
  curl_share_setopt(pool_->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  curl_share_setopt(pool_->share, CURLSHOPT_USERDATA, pool_.get());
  curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Session::~Session() {
  // The owner guarantees no transfer is running; the cached connections close here.
  if (pool_->share) curl_share_cleanup(pool_->share);
}

Response Session::perform(const Request& request) {
  if (cancel_flag && cancel_flag->load())
    throw service::Cancelled("requête abandonnée : arrêt demandé");
  EasyHandle easy;
  if (!easy.handle) throw TransportError("libcurl : poignée indisponible", false);
  CURL* h = easy.handle;
  char error[CURL_ERROR_SIZE] = {};
  Response response;
  IdleWatch watch;
  watch.connect = request.timeouts.connect;
  watch.read = request.timeouts.read;
  watch.cancel = cancel_flag;

  curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // several threads: no SIGALRM-based DNS time-outs
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::ceil(request.timeouts.connect * 1000)));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &watch_idle);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);

  for (const auto& line : request.headers)
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  // A server that ignores "Expect: 100-continue" would cost each upload a one-second wait.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  std::deque<OneWayBody> bodies;  // stable addresses for libcurl's callbacks
  if (!request.form.empty()) {
    easy.mime = curl_mime_init(h);
    for (const auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(easy.mime);
      curl_mime_name(p, part.name.c_str());
      if (request.idempotent) {
        curl_mime_data(p, part.data->data(), part.data->size());
      } else {
        // No seek callback: the form cannot be rewound, so it is never sent twice.
        bodies.push_back({part.data});
        curl_mime_data_cb(p, static_cast<curl_off_t>(part.data->size()), &read_once, nullptr,
                          nullptr, &bodies.back());
      }
      curl_mime_filename(p, part.filename.c_str());
      curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, easy.mime);
  } else if (std::string_view(request.method) == "POST") {
    static const std::string empty;
    const std::string& body = request.body ? *request.body : empty;
    if (request.idempotent) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    } else {
      bodies.push_back({&body});
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_once);
      curl_easy_setopt(h, CURLOPT_READDATA, &bodies.back());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (watch.cancelled) throw service::Cancelled("requête abandonnée : arrêt demandé");
    if (watch.expired) {
      throw TransportError("aucune réponse depuis " + seconds_text(watch.read) + " s");
    }
    if (rc == CURLE_SEND_FAIL_REWIND) {
      throw TransportError("connexion coupée avant toute réponse (requête non renvoyée)");
    }
    const bool never_connected = rc == CURLE_COULDNT_RESOLVE_PROXY ||
                                 rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT;
    throw TransportError(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)),
                         !never_connected);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace trevane::service::http
