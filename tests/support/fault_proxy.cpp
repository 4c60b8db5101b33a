// The fault-injecting proxy: one thread per client connection, each with its own connection to
// the service, reading one whole request and one whole answer at a time so a fault can take the
// answer of exactly the request it is meant for.
#include "support/fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <stdexcept>

namespace trevane::testing {

namespace {

// One message's head (up to the blank line) and its body, as read off a socket.
struct Message {
  std::string head;
  std::string body;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The value of a header in `head`, absent when it is not there.
std::optional<std::string> header(const std::string& head, const std::string& name) {
  const std::string wanted = "\r\n" + lower(name) + ":";
  const std::string low = lower(head);
  const auto at = low.find(wanted);
  if (at == std::string::npos) return std::nullopt;
  auto start = at + wanted.size();
  const auto end = head.find("\r\n", start);
  while (start < end && head[start] == ' ') ++start;
  return head.substr(start, end - start);
}

std::string without_header(const std::string& head, const std::string& name) {
  const std::string wanted = "\r\n" + lower(name) + ":";
  const auto at = lower(head).find(wanted);
  if (at == std::string::npos) return head;
  const auto end = head.find("\r\n", at + 2);
  return head.substr(0, at) + head.substr(end);
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one message from `fd`; `buffer` keeps what came after it on a kept-alive connection.
// `on_head` runs once the head is in, before the body is waited for (a client that asked
// "Expect: 100-continue" sends its body only when told to). Absent when the peer closed or sent
// something this proxy does not speak.
std::optional<Message> read_message(int fd, std::string& buffer,
                                    const std::function<bool(Message&)>& on_head = {}) {
  char chunk[65536];
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  Message m;
  m.head = buffer.substr(0, head_end + 2);  // keeps the last header's line end
  buffer.erase(0, head_end + 4);
  if (header(m.head, "Transfer-Encoding")) return std::nullopt;  // not spoken here
  if (on_head && !on_head(m)) return std::nullopt;
  const std::size_t length = std::stoul(header(m.head, "Content-Length").value_or("0"));
  while (buffer.size() < length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  m.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return m;
}

std::string reason_of(int status) {
  return status == 200 ? "OK" : status >= 500 ? "Internal Server Error" : "Error";
}

}  // namespace

ProxyFault ProxyFault::replaced(int status, std::string body, std::string content_type) {
  ProxyFault f;
  f.kind = Kind::replace;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

ProxyFault ProxyFault::withheld(std::chrono::milliseconds hold) {
  ProxyFault f;
  f.kind = Kind::withhold;
  f.hold = hold;
  return f;
}

FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("fault proxy: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_sockets_) ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  for (auto& t : connections_) t.join();
}

std::string FaultProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FaultProxy::fail_uploads(ProxyFault fault, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) faults_.push_back(fault);
}

void FaultProxy::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

int FaultProxy::uploads_forwarded() const {
  std::lock_guard lock(mutex_);
  return forwarded_;
}

int FaultProxy::answers_lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

bool FaultProxy::wait_for_lost_answers(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return lost_ >= n; });
}

void FaultProxy::accept_loop() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (client >= 0) ::close(client);
      return;
    }
    if (client < 0) continue;
    open_sockets_.insert(client);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

ProxyFault FaultProxy::next_fault(const std::string& request_line) {
  const bool upload =
      request_line.rfind("POST ", 0) == 0 && request_line.find("/upload ") != std::string::npos;
  std::lock_guard lock(mutex_);
  if (!upload) return {};
  ++forwarded_;
  if (faults_.empty()) return {};
  ProxyFault f = faults_.front();
  faults_.erase(faults_.begin());
  return f;
}

bool FaultProxy::sleep_or_stop(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, how_long, [&] { return stopping_; });
}

void FaultProxy::serve(int client) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
  {
    std::lock_guard lock(mutex_);
    if (upstream >= 0) open_sockets_.insert(upstream);
  }
  const bool connected =
      upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string from_client, from_upstream;
  while (connected) {
    // The proxy reads whole requests: it says "go on" itself rather than relaying the service's.
    auto request = read_message(client, from_client, [&](Message& m) {
      if (!header(m.head, "Expect")) return true;
      m.head = without_header(m.head, "Expect");
      return send_all(client, "HTTP/1.1 100 Continue\r\n\r\n");
    });
    if (!request) break;
    const ProxyFault fault = next_fault(request->head.substr(0, request->head.find("\r\n") + 1));
    if (fault.before_forward) fault.before_forward();
    if (!send_all(upstream, request->head + "\r\n" + request->body)) break;
    const auto answer = read_message(upstream, from_upstream);
    if (!answer) break;
    if (fault.kind == ProxyFault::Kind::pass) {
      if (!send_all(client, answer->head + "\r\n" + answer->body)) break;
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      ++lost_;
      changed_.notify_all();
    }
    if (fault.kind == ProxyFault::Kind::withhold) {
      sleep_or_stop(fault.hold);
      break;
    }
    const std::string replaced =
        "HTTP/1.1 " + std::to_string(fault.status) + " " + reason_of(fault.status) +
        "\r\nContent-Type: " + fault.content_type +
        "\r\nContent-Length: " + std::to_string(fault.body.size()) + "\r\n\r\n" + fault.body;
    if (!send_all(client, replaced)) break;
  }
  std::lock_guard lock(mutex_);
  for (int fd : {client, upstream}) {
    if (fd < 0) continue;
    open_sockets_.erase(fd);
    ::close(fd);
  }
}

}  // namespace trevane::testing
