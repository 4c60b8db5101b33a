// The panel's HTTP server: cpp-httplib's request handling behind a gate of our own, so that slow
// or idle clients cannot take the threads the page needs. httplib alone gives each accepted
// connection a pool thread at once and waits on it for as long as the client keeps sending
// a header line within each read time-out: fourteen clients sending one line every 3 s held all
// fourteen threads and `/api/status` stopped answering.
//
// Here one gate thread holds every connection until its whole request head (request line and
// headers) has arrived, within `head_deadline`; only then does a worker take it, read its body
// (within `request_deadline`) and answer. After the answer a kept-alive connection goes back to
// the gate. Requests that carry the session token (the page's own) may also use `reserved`
// threads that no other request ever gets. Each client address may hold `per_client`
// connections; past that its oldest connection still waiting for its head is dropped (every
// client of a loopback server shares one address, so refusing the newest would refuse the page).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace trevane::panel {

struct ServerLimits {
  std::chrono::milliseconds head_deadline{10000};     // request line and headers, whole
  std::chrono::milliseconds request_deadline{60000};  // body and answer, from the head's end
  std::chrono::milliseconds idle_deadline{5000};      // a kept-alive connection's wait
  std::chrono::milliseconds io_timeout{5000};         // one read or write without progress
  std::size_t head_max = 64 << 10;                    // bytes before the head's end
  std::size_t per_client = 128;                       // open connections per client address
  std::size_t workers = 8;                            // threads for every request
  std::size_t reserved = 2;                           // more threads, for the page's requests
  std::size_t keep_alive_max = 100;                   // requests per connection
};

// Whether a request head (up to its blank line) carries the session token: in the token
// header, the token cookie or the `t` query parameter.
bool head_carries_token(const std::string& head, const std::string& token);

class PanelHttpServer : public httplib::Server {
 public:
  PanelHttpServer(std::string token, ServerLimits limits = {});
  ~PanelHttpServer() override;
  PanelHttpServer(const PanelHttpServer&) = delete;
  PanelHttpServer& operator=(const PanelHttpServer&) = delete;

  struct Connection;

 private:
  // Called on the accepting thread for each new connection (httplib's own queue is replaced by
  // one that runs its task at once); hands the socket to the gate and returns.
  bool process_and_close_socket(socket_t sock) override;

  using Waiting = std::vector<std::unique_ptr<Connection>>;
  void gate_loop();
  // On the gate thread, under mutex_: new and kept-alive connections join `waiting`, a client
  // past its share loses its oldest one, and closes elsewhere leave the count.
  void take_incoming(Waiting& waiting);
  // On the gate thread: hands a connection whose head is whole to the workers, or drops it
  // (gone, too long a head, past its deadline); true while it is still to wait.
  bool settle(std::unique_ptr<Connection>& c, bool gone, std::chrono::steady_clock::time_point now);
  void forget(const Connection& c);
  void worker_loop(bool reserved);
  void serve(std::unique_ptr<Connection> c);
  void admit(std::unique_ptr<Connection> c, bool idle);
  void close_connection(std::unique_ptr<Connection> c);
  void wake_gate();
  void shut_down();

  const std::string token_;
  const ServerLimits limits_;

  std::mutex mutex_;
  std::condition_variable ready_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Connection>> incoming_;  // for the gate, under mutex_
  std::deque<std::unique_ptr<Connection>> own_page_;   // heads with the token, under mutex_
  std::deque<std::unique_ptr<Connection>> others_;     // every other head, under mutex_
  std::vector<std::string> closed_elsewhere_;          // client addresses, under mutex_
  std::set<int> serving_;                              // sockets in a worker, under mutex_
  std::map<std::string, std::size_t> per_client_;      // open connections, the gate's own
  int wake_fd_ = -1;
  std::thread gate_;
  std::vector<std::thread> workers_;
};

}  // namespace trevane::panel
