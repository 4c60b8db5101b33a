// What the transport does when a reused keep-alive connection dies before any answer: a
// question may be asked again on a fresh connection, an action (an upload, an analysis) never is.
// The server here is raw sockets, because the fault is a connection closed after a whole request
// arrived and before a single byte of answer, which an HTTP library does not let a handler do.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "client_fixture.hpp"

namespace trevane::service {
namespace {

// Answers every request with keep-alive, except the `drop_at`-th (1-based), after which it closes
// the connection without a word, as a server whose idle time-out fires at that moment does.
class DyingKeepAlive {
 public:
  explicit DyingKeepAlive(int drop_at) : drop_at_(drop_at) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DyingKeepAlive() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int received(const std::string& path) {
    std::lock_guard lock(mutex_);
    return paths_[path];
  }

 private:
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (::poll(&p, 1, 50) > 0) return true;
    return false;
  }

  // One whole request (headers and Content-Length body); false when the peer closed.
  bool read_request(int fd, std::string& pending, std::string& path) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      char buf[65536];
      if (!readable(fd)) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = pending.substr(0, end);
    std::size_t length = 0;
    for (const char* key : {"Content-Length: ", "content-length: "})
      if (auto at = head.find(key); at != std::string::npos)
        length = std::stoul(head.substr(at + std::strlen(key)));
    while (pending.size() < end + 4 + length) {
      char buf[65536];
      if (!readable(fd)) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp = head.find(' ');
    path = head.substr(sp + 1, head.find_first_of(" ?", sp + 1) - sp - 1);
    pending.erase(0, end + 4 + length);
    return true;
  }

  void serve() {
    int count = 0;
    while (!stop_) {
      if (!readable(listener_)) break;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string pending, path;
      while (read_request(fd, pending, path)) {
        {
          std::lock_guard lock(mutex_);
          ++paths_[path];
        }
        if (++count == drop_at_) break;
        const std::string body = path.find("/upload") != std::string::npos ? R"({"id": 7})"
                                 : path == "/events"                       ? "[]"
                                                                           : "{}";
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(fd);
    }
  }

  int drop_at_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, int> paths_;
};

TEST_F(ClientTest, DeadKeepAliveConnectionResendsOnlyQuestions) {
  struct Case {
    const char* what;
    std::string path;
    std::function<void(KoviraClient&)> call;
    bool resent;
  } cases[] = {
      {"upload", "/events/42/upload",
       [&](KoviraClient& c) { c.upload_photo(42, write_jpeg("a.jpg", jpeg_bytes('a')), {}); },
       false},
      {"upload with thumbnail", "/events/42/upload",
       [&](KoviraClient& c) {
         c.upload_photo(42, write_jpeg("b.jpg", jpeg_bytes('b')),
                        std::vector<std::uint8_t>(3000, 0x52));
       },
       false},
      {"analysis", "/events/42/process-selected",
       [](KoviraClient& c) {
         c.process_selected(42, {1001, 1002});
       },
       false},
      {"events list", "/events", [](KoviraClient& c) { c.list_events(); }, true},
      {"duplicates check", "/events/42/check-duplicates",
       [](KoviraClient& c) { c.check_duplicates(42, {"IMG_1.jpg"}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DyingKeepAlive api(2);  // the first call opens the connection, the second finds it dying
    KoviraClient client(fake.options().email, fake.options().password, api.url(), fake.url(),
                        fake.options().anon_key);
    client.list_events();
    const int before = api.received(c.path);
    if (c.resent) {
      EXPECT_NO_THROW(c.call(client));
      EXPECT_EQ(api.received(c.path) - before, 2);
    } else {
      const ApiError e = api_error_of([&] { c.call(client); });
      EXPECT_EQ(e.status, 0);
      EXPECT_FALSE(e.fatal);
      EXPECT_NE(e.detail.find("non renvoyée"), std::string::npos) << e.detail;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(api.received(c.path) - before, 1);
    }
  }
}

}  // namespace
}  // namespace trevane::service
