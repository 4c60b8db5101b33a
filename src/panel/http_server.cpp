// The gate, the workers and the stream through which httplib reads and writes a connection we
// hold. httplib still parses requests and writes answers (process_request); what it no longer
// does is wait on a client: every wait here is bounded by a deadline of the connection.
#include "panel/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include "panel/guard.hpp"

namespace trevane::panel {

using Clock = std::chrono::steady_clock;

struct PanelHttpServer::Connection {
  int fd = -1;
  std::string peer_ip, local_ip;
  int peer_port = 0, local_port = 0;
  std::string buffer;  // bytes received and not yet handed to httplib
  std::size_t used = 0;
  Clock::time_point opened, deadline;
  bool idle = false;  // kept alive, waiting for the first byte of its next request
  std::size_t served = 0;
};

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string address_text(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  return text;
}

int remaining_ms(Clock::time_point deadline, std::chrono::milliseconds cap) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// The end of the head, when it is in `text` from `from` on; npos otherwise.
std::size_t head_end(const std::string& text, std::size_t from) {
  const auto at = text.find("\r\n\r\n", from);
  return at == std::string::npos ? at : at + 4;
}

// httplib reads and writes a connection through this: first the bytes the gate already took,
// then the socket, every wait bounded by the I/O time-out and by the request's deadline.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(PanelHttpServer::Connection& c, std::chrono::milliseconds io_timeout)
      : c_(c), io_timeout_(io_timeout) {}

  bool is_readable() const override {
    return c_.used < c_.buffer.size() ||
           wait_for(c_.fd, POLLIN, remaining_ms(c_.deadline, io_timeout_));
  }
  bool is_writable() const override {
    return wait_for(c_.fd, POLLOUT, remaining_ms(c_.deadline, io_timeout_));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.used == c_.buffer.size()) {
      c_.buffer.clear();
      c_.used = 0;
      char chunk[16384];
      for (;;) {
        const ssize_t n = ::recv(c_.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          c_.buffer.assign(chunk, static_cast<std::size_t>(n));
          break;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !is_readable()) return -1;
      }
    }
    const std::size_t n = std::min(size, c_.buffer.size() - c_.used);
    std::copy_n(c_.buffer.data() + c_.used, n, ptr);
    c_.used += n;
    return static_cast<ssize_t>(n);
  }

  // Whether the answer said "Connection: close" (the guard's refusals do, their bodies unread).
  bool answer_closes() const { return answer_closes_; }

  ssize_t write(const char* ptr, size_t size) override {
    // httplib writes an answer's status line and headers in one piece, first.
    if (!head_written_) {
      head_written_ = true;
      const std::string head(ptr, std::min(size, head_end(std::string(ptr, size), 0)));
      answer_closes_ = lower(head).find("\r\nconnection: close\r\n") != std::string::npos;
    }
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && is_writable()) {
        continue;
      } else {
        return done ? static_cast<ssize_t>(done) : -1;
      }
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer_ip;
    port = c_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

 private:
  PanelHttpServer::Connection& c_;
  std::chrono::milliseconds io_timeout_;
  bool head_written_ = false, answer_closes_ = false;
};

// httplib's queue, replaced: each accepted connection's task runs at once on the accepting
// thread (it only hands the socket to the gate), and the end of listening stops our threads.
class HandOver final : public httplib::TaskQueue {
 public:
  explicit HandOver(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { on_shutdown_(); }

 private:
  std::function<void()> on_shutdown_;
};

void answer_and_close(int fd, int status, const char* reason, const std::string& detail) {
  const std::string body = "{\"detail\":\"" + detail + "\"}";
  const std::string text =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  [[maybe_unused]] const auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

bool head_carries_token(const std::string& head, const std::string& token) {
  if (token.empty()) return false;
  const auto line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto query = request_line.find('?');
  if (query != std::string::npos) {
    const std::string target = request_line.substr(query + 1, request_line.rfind(' ') - query - 1);
    for (std::size_t pos = 0; pos <= target.size();) {
      auto end = target.find('&', pos);
      if (end == std::string::npos) end = target.size();
      if (same_token(target.substr(pos, end - pos), "t=" + token)) return true;
      pos = end + 1;
    }
  }
  for (std::size_t pos = line_end; pos != std::string::npos && pos + 2 < head.size();) {
    const auto start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line = head.substr(start, pos == std::string::npos ? pos : pos - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (name == TOKEN_HEADER && same_token(value, token)) return true;
    if (name == "cookie") {
      const auto cookie = cookie_value(value, TOKEN_COOKIE);
      if (cookie && same_token(*cookie, token)) return true;
    }
  }
  return false;
}

PanelHttpServer::PanelHttpServer(std::string token, ServerLimits limits)
    : token_(std::move(token)), limits_(limits) {
  new_task_queue = [this]() -> httplib::TaskQueue* {
    // httplib listens with a backlog of 5: a page's burst of requests beyond that, while the
    // accepting thread is busy, came back as connections reset before their answer.
    ::listen(svr_sock_, SOMAXCONN);
    std::lock_guard guard(mutex_);
    stopping_ = false;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    gate_ = std::thread([this] { gate_loop(); });
    for (std::size_t i = 0; i < limits_.workers + limits_.reserved; ++i)
      workers_.emplace_back([this, reserved = i >= limits_.workers] { worker_loop(reserved); });
    return new HandOver([this] { shut_down(); });
  };
}

PanelHttpServer::~PanelHttpServer() {
  shut_down();
}

bool PanelHttpServer::process_and_close_socket(socket_t sock) {
  auto c = std::make_unique<Connection>();
  c->fd = sock;
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    c->peer_ip = address_text(addr, c->peer_port);
  len = sizeof addr;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    c->local_ip = address_text(addr, c->local_port);
  c->opened = Clock::now();
  admit(std::move(c), false);
  return true;
}

void PanelHttpServer::admit(std::unique_ptr<Connection> c, bool idle) {
  c->idle = idle;
  c->deadline = Clock::now() + (idle ? limits_.idle_deadline : limits_.head_deadline);
  {
    std::lock_guard guard(mutex_);
    if (stopping_) {
      ::close(c->fd);
      return;
    }
    incoming_.push_back(std::move(c));
  }
  wake_gate();
}

void PanelHttpServer::wake_gate() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
}

void PanelHttpServer::close_connection(std::unique_ptr<Connection> c) {
  ::shutdown(c->fd, SHUT_RDWR);
  ::close(c->fd);
}

namespace {

// Everything the socket holds now, up to a little past the head's limit; false once the client
// has gone.
bool receive_available(PanelHttpServer::Connection& c, Clock::time_point now,
                       const ServerLimits& limits) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      if (c.idle) {
        c.idle = false;
        c.deadline = now + limits.head_deadline;
      }
      c.buffer.append(chunk, static_cast<std::size_t>(n));
      if (c.buffer.size() - c.used > limits.head_max) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

void PanelHttpServer::take_incoming(Waiting& waiting) {
  for (auto& c : incoming_) {
    // A connection back from a worker was counted when it first came in.
    if (!c->idle && ++per_client_[c->peer_ip] > limits_.per_client) {
      auto oldest = waiting.end();
      for (auto it = waiting.begin(); it != waiting.end(); ++it)
        if ((*it)->peer_ip == c->peer_ip &&
            (oldest == waiting.end() || (*it)->opened < (*oldest)->opened))
          oldest = it;
      if (oldest != waiting.end()) {
        forget(**oldest);
        close_connection(std::move(*oldest));
        waiting.erase(oldest);
      }
    }
    waiting.push_back(std::move(c));
  }
  incoming_.clear();
  // Connections handed to a worker and closed there leave the count as they go.
  for (const auto& ip : closed_elsewhere_)
    if (--per_client_[ip] == 0) per_client_.erase(ip);
  closed_elsewhere_.clear();
}

void PanelHttpServer::forget(const Connection& c) {
  if (--per_client_[c.peer_ip] == 0) per_client_.erase(c.peer_ip);
}

bool PanelHttpServer::settle(std::unique_ptr<Connection>& c, bool gone, Clock::time_point now) {
  if (const std::size_t end = head_end(c->buffer, c->used); end != std::string::npos) {
    const bool own = head_carries_token(c->buffer.substr(c->used, end - c->used), token_);
    {
      std::lock_guard guard(mutex_);
      (own ? own_page_ : others_).push_back(std::move(c));
    }
    ready_.notify_all();
    return false;
  }
  if (!gone && c->buffer.size() - c->used > limits_.head_max) {
    forget(*c);
    answer_and_close(c->fd, 431, "Request Header Fields Too Large",
                     "en-têtes de requête trop longs");
    return false;
  }
  if (!gone && now < c->deadline) return true;
  forget(*c);
  close_connection(std::move(c));
  return false;
}

void PanelHttpServer::gate_loop() {
  Waiting waiting;
  std::vector<pollfd> polled;
  for (;;) {
    {
      std::lock_guard guard(mutex_);
      if (stopping_) break;
      take_incoming(waiting);
    }
    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    auto next = Clock::now() + std::chrono::seconds(1);
    for (const auto& c : waiting) {
      polled.push_back(pollfd{c->fd, POLLIN, 0});
      next = std::min(next, c->deadline);
      // A kept-alive connection may bring its next head already read with the last request.
      if (head_end(c->buffer, c->used) != std::string::npos) next = Clock::now();
    }
    const int wait_ms = remaining_ms(next, std::chrono::seconds(1)) + 1;
    while (::poll(polled.data(), polled.size(), wait_ms) < 0 && errno == EINTR) {
    }
    if (polled[0].revents) {
      std::uint64_t n;
      [[maybe_unused]] const auto r = ::read(wake_fd_, &n, sizeof n);
    }
    const auto now = Clock::now();
    Waiting still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      const bool gone = polled[i + 1].revents && !receive_available(*waiting[i], now, limits_);
      if (settle(waiting[i], gone, now)) still.push_back(std::move(waiting[i]));
    }
    waiting = std::move(still);
  }
  for (auto& c : waiting) close_connection(std::move(c));
}

void PanelHttpServer::worker_loop(bool reserved) {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(
          lock, [&] { return stopping_ || !own_page_.empty() || (!reserved && !others_.empty()); });
      if (stopping_) return;
      auto& queue = own_page_.empty() ? others_ : own_page_;
      c = std::move(queue.front());
      queue.pop_front();
      serving_.insert(c->fd);
    }
    serve(std::move(c));
  }
}

void PanelHttpServer::serve(std::unique_ptr<Connection> c) {
  c->deadline = Clock::now() + limits_.request_deadline;
  ConnectionStream stream(*c, limits_.io_timeout);
  const bool last = ++c->served >= limits_.keep_alive_max;
  bool closed = false;
  const bool ok = process_request(stream, last, closed, nullptr);
  const bool keep = ok && !closed && !last && !stream.answer_closes();
  {
    // Out of the set before the socket is handed on or closed, when its number may be reused.
    std::lock_guard guard(mutex_);
    serving_.erase(c->fd);
    if (!keep) closed_elsewhere_.push_back(c->peer_ip);
  }
  if (keep) {
    // What followed the request in the buffer is the start of the next one.
    c->buffer.erase(0, c->used);
    c->used = 0;
    admit(std::move(c), true);
    return;
  }
  close_connection(std::move(c));
  wake_gate();
}

void PanelHttpServer::shut_down() {
  {
    std::lock_guard guard(mutex_);
    if (!gate_.joinable()) return;
    stopping_ = true;
    // A client that stopped reading must not hold the end of the process for a whole request
    // deadline: its worker's next write fails at once.
    for (const int fd : serving_) ::shutdown(fd, SHUT_RDWR);
  }
  wake_gate();
  ready_.notify_all();
  gate_.join();
  for (auto& t : workers_) t.join();
  workers_.clear();
  std::lock_guard guard(mutex_);
  for (auto* queue : {&own_page_, &others_})
    for (auto& c : *queue) close_connection(std::move(c));
  own_page_.clear();
  others_.clear();
  for (auto& c : incoming_) close_connection(std::move(c));
  incoming_.clear();
  ::close(wake_fd_);
  wake_fd_ = -1;
}

}  // namespace trevane::panel
