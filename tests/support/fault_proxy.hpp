// A fault-injecting HTTP proxy on 127.0.0.1, put between a client and the fake Kovira service:
// the faults a network and a tired service bring once the request has already reached the
// service. The upload is forwarded and served (the service keeps the photo), then its answer is
// replaced by another one or withheld, so the client cannot know the photo arrived. Every other
// request, and uploads once the faults are spent, pass through untouched. HTTP/1.1 with
// Content-Length bodies (what libcurl and cpp-httplib send), connections kept alive as the
// client asks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace trevane::testing {

struct ProxyFault {
  enum class Kind {
    pass,      // the service's own answer
    replace,   // the service's answer dropped, `status` with `body` sent instead
    withhold,  // the service's answer dropped, nothing sent for `hold`, then the connection closed
  };
  Kind kind = Kind::pass;
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds hold{0};
  // Called just before the upload is forwarded (from the proxy's thread): a test can stop the
  // service there, with the photo on its way to it.
  std::function<void()> before_forward;

  static ProxyFault replaced(int status, std::string body, std::string content_type);
  static ProxyFault withheld(std::chrono::milliseconds hold);
};

class FaultProxy {
 public:
  // Forwards to 127.0.0.1:`upstream_port`; listens on a port the system picks.
  explicit FaultProxy(int upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:{port}

  // The next `times` uploads (POST .../upload) meet this fault.
  void fail_uploads(ProxyFault fault, int times);
  void clear_faults();

  // Uploads forwarded to the service so far, and those whose answer a fault took.
  int uploads_forwarded() const;
  int answers_lost() const;
  // Waits until at least `n` answers were lost; false when `limit` passed first.
  bool wait_for_lost_answers(int n, std::chrono::milliseconds limit);

 private:
  void accept_loop();
  void serve(int client);
  ProxyFault next_fault(const std::string& request_line);
  bool sleep_or_stop(std::chrono::milliseconds how_long);

  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<ProxyFault> faults_;
  std::set<int> open_sockets_;
  std::vector<std::thread> connections_;
  int forwarded_ = 0;
  int lost_ = 0;
};

}  // namespace trevane::testing
