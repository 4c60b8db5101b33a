// The HTTP transport under the service client: one libcurl connection pool shared by every
// thread, requests with (connection, reading) time-outs, and multipart forms. It knows nothing
// of tokens or of the service's routes; a request either gets an answer (any status) or throws
// TransportError with libcurl's reason.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/cancelled.hpp"

namespace trevane::service::http {

struct Timeouts {
  double connect;  // seconds to establish the connection (TCP and TLS)
  double read;     // seconds the transfer may stay idle once it has started
};

struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  const std::string* data;  // borrowed: must outlive the request, so a resend sends the same bytes
};

struct Request {
  const char* method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;   // "Name: value"
  const std::string* body = nullptr;  // raw body, borrowed
  std::vector<FormPart> form;         // multipart form when not empty
  Timeouts timeouts{8, 30};
  // When a reused keep-alive connection dies before any answer, libcurl sends the request again
  // on a fresh one. Only a request that may safely arrive twice allows that; any other fails
  // with TransportError instead and its caller decides whether and when to send it again.
  bool idempotent = false;
};

struct Response {
  long status = 0;
  std::string body;
};

// No answer came: refused, unreachable, timed out, cut mid-answer. `may_have_arrived`: the
// connection was made, so the request may have reached the server and taken effect there (false
// only when no connection could be made at all).
class TransportError : public std::runtime_error {
 public:
  explicit TransportError(const std::string& what, bool may_have_arrived_ = true)
      : std::runtime_error(what), may_have_arrived(may_have_arrived_) {}
  bool may_have_arrived;
};

// A request abandoned because its thread's cancel flag turned true (see CancelScope) throws
// service::Cancelled, which is no TransportError: the client lets it through as it is.

// While a scope lives, requests made on its thread watch `flag` and fail with Cancelled within
// about a second of it turning true, whatever the network does: a stopping program must not wait
// out a stalled server's read time-out. Scopes nest; the innermost flag is watched.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>& flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Safe to call from any number of threads at once; transfers run concurrently and share the
  // pool's idle connections, DNS cache and TLS sessions.
  Response perform(const Request& request);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace trevane::service::http
