// Clients that send their requests slowly, or never read the answers, against the real panel
// server: the page's own requests must still be answered.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "panel/http_server.hpp"
#include "panel_fixture.hpp"

namespace trevane::panel {
namespace {

// One TCP connection to the server, closed at the end of its scope.
class Socket {
 public:
  explicit Socket(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Everything the server sends until it closes the connection.
  std::string read_all(int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  // Whether the server closed the connection: end of stream (or a reset) before `seconds`.
  bool closed_by_server(int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A request head sent one header line at a time, every `pause`, on its own thread, until the
// connection fails or `stop` is set.
void trickle(Socket& s, const std::atomic<bool>& stop, std::chrono::milliseconds pause) {
  if (!s.send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n")) return;
  for (int line = 0; !stop; ++line) {
    for (auto waited = std::chrono::milliseconds(0); waited < pause && !stop;
         waited += std::chrono::milliseconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!s.send("X-Slow-" + std::to_string(line) + ": 1\r\n")) return;
  }
}

TEST(SlowClients, HeadsSentALineAtATimeLeaveTheStatusAnswering) {
  testing::TempDir dir;
  PanelServer server(dir.path());
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Socket>> sockets;
  std::vector<std::thread> senders;
  // More than httplib's own pool has threads on any machine this runs on.
  for (int i = 0; i < 40; ++i) {
    sockets.push_back(std::make_unique<Socket>(server.port()));
    ASSERT_TRUE(sockets.back()->connected());
    senders.emplace_back(trickle, std::ref(*sockets.back()), std::cref(stop),
                         std::chrono::milliseconds(1500));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every head under way
  for (int round = 0; round < 3; ++round) {
    const Answer status = server.get("/api/status");
    EXPECT_EQ(status.status, 200) << "round " << round;
    EXPECT_EQ(status.json()["running"], false);
    EXPECT_EQ(server.post_json("/api/stop", nlohmann::json::object()).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // one more line each
  }
  stop = true;
  for (auto& t : senders) t.join();
}

TEST(SlowClients, AHeadThatNeverEndsIsDroppedAndEachClientKeepsFewConnections) {
  testing::TempDir dir;
  ServerLimits limits;
  limits.head_deadline = std::chrono::milliseconds(800);
  PanelServer never_ending(dir.path() / "a", nullptr, nullptr, {}, limits);
  Socket slow(never_ending.port());
  ASSERT_TRUE(slow.send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_TRUE(slow.closed_by_server(30));
  EXPECT_EQ(never_ending.get("/api/status").status, 200);

  // Past its share, a client's oldest unfinished head makes room; the newest keeps going.
  ServerLimits capped;
  capped.per_client = 4;
  PanelServer server(dir.path() / "b", nullptr, nullptr, {}, capped);
  std::vector<std::unique_ptr<Socket>> sockets;
  for (int i = 0; i < 6; ++i) {
    sockets.push_back(std::make_unique<Socket>(server.port()));
    ASSERT_TRUE(sockets.back()->send("GET /api/version HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // in a known order
  }
  EXPECT_TRUE(sockets[0]->closed_by_server(30));
  EXPECT_TRUE(sockets[1]->closed_by_server(30));
  ASSERT_TRUE(sockets[5]->send(std::string("x-trevane-token: ") + TEST_TOKEN + "\r\n\r\n"));
  EXPECT_EQ(server.get("/api/status").status, 200);
}

// Clients that ask for the page and never read it hold every ordinary thread in its write; the
// threads kept for requests with the session token still answer the page's polls.
TEST(SlowClients, ReadersThatNeverReadLeaveTheTokenItsThreads) {
  testing::TempDir dir;
  ServerLimits limits;
  limits.workers = 2;
  limits.reserved = 1;
  const std::string huge_page =
      "<title>Kovira Trevane</title><script></script>" + std::string(16 << 20, 'x');
  PanelServer server(
      dir.path(), nullptr, [&] { return huge_page; }, {}, limits);
  std::vector<std::unique_ptr<Socket>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::make_unique<Socket>(server.port(), 4096));
    ASSERT_TRUE(readers.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both workers writing
  for (int round = 0; round < 3; ++round) EXPECT_EQ(server.get("/api/status").status, 200);
  EXPECT_EQ(server.get("/api/status?t=" + std::string(TEST_TOKEN)).status, 200);
}

// A kept-alive connection carries several requests, even sent in one go; each is answered in
// turn, the token of one is no pass for the next, and a refusal closes the connection (its body,
// unread, must not be taken for a request).
TEST(SlowClients, AKeptAliveConnectionAnswersEachOfItsRequests) {
  testing::TempDir dir;
  PanelServer server(dir.path());
  Socket s(server.port());
  const std::string token = std::string("x-trevane-token: ") + TEST_TOKEN + "\r\n";
  const std::string version = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_TRUE(s.send(version + token + "\r\n" + version + token + "\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(s.send("POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n" +
                     version + token + "\r\n\r\n"));
  const std::string answers = s.read_all(30);  // until the server closes
  std::vector<std::string> statuses;
  for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos;
       at = answers.find("HTTP/1.1 ", at + 1))
    statuses.push_back(answers.substr(at + 9, 3));
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "401"})) << answers;
}

TEST(SlowClients, TheTokenIsFoundWhereverTheRequestCarriesIt) {
  const std::string token = "tok-abc";
  const std::pair<std::string, bool> heads[] = {
      {"GET /api/status HTTP/1.1\r\nx-trevane-token: tok-abc\r\n\r\n", true},
      {"GET /api/status HTTP/1.1\r\nX-Trevane-Token:  tok-abc \r\n\r\n", true},
      {"GET /api/status HTTP/1.1\r\nCookie: a=1; trevane_token=tok-abc\r\n\r\n", true},
      {"GET /api/review-thumb?path=x&t=tok-abc HTTP/1.1\r\n\r\n", true},
      {"GET /api/review-thumb?t=tok-abc&path=x HTTP/1.1\r\n\r\n", true},
      {"GET /api/status HTTP/1.1\r\nx-trevane-token: tok-ab\r\n\r\n", false},
      {"GET /api/status?t=tok-abcd HTTP/1.1\r\n\r\n", false},
      {"GET /api/status HTTP/1.1\r\nCookie: trevane_token=other\r\n\r\n", false},
      {"GET /?x=tok-abc HTTP/1.1\r\nReferer: tok-abc\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& [head, carries] : heads)
    EXPECT_EQ(head_carries_token(head, token), carries) << head;
  EXPECT_FALSE(head_carries_token("GET /?t= HTTP/1.1\r\n\r\n", ""));
}

}  // namespace
}  // namespace trevane::panel
