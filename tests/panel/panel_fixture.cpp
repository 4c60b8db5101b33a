#include "panel_fixture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "panel/page.hpp"

namespace trevane::panel {

PanelServer::PanelServer(const std::filesystem::path& root, service::SecretStore* secrets,
                         std::function<std::string()> page, shell::UpdateSettings update,
                         ServerLimits limits)
    : locations_(shell::Locations::from(root / "home", (root / "app").string(), root / "code",
                                        false)),
      http_(TEST_TOKEN, limits) {
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "code");
  PanelSetup setup;
  setup.locations = locations_;
  setup.credentials.locations = locations_;
  setup.credentials.secrets = secrets ? secrets : &own_secrets_;
  setup.credentials.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  setup.desktop = &desktop_;
  setup.token = TEST_TOKEN;
  setup.page = page ? std::move(page) : [] { return std::string(embedded_page()); };
  setup.scan_interval = 0.3;
  setup.batch_interval = 0.5;
  setup.update = std::move(update);
  // The tests point the service at their fake through the environment, as a user would.
  setup.service = service::service_config(shell::Config::from_environment());
  panel_ = std::make_unique<Panel>(std::move(setup));
  panel_->install(http_);
  port_ = http_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { http_.listen_after_bind(); });
  while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// `stop` makes the listening call return, which lets `join` finish. The panel goes last because
// the handlers use it until then.
PanelServer::~PanelServer() {
  http_.stop();
  thread_.join();
  panel_.reset();
}

namespace {

Answer from(const httplib::Result& res) {
  Answer a;
  if (!res) return a;
  a.status = res->status;
  a.body = res->body;
  // A header sent more than once keeps its last value here.
  for (const auto& [k, v] : res->headers) a.headers[k] = v;
  return a;
}

}  // namespace

Answer PanelServer::get(const std::string& path_and_query) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(120, 0);
  return from(client.Get(path_and_query.c_str(), {{"x-trevane-token", TEST_TOKEN}}));
}

Answer PanelServer::post(const std::string& path, const std::string& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(120, 0);
  return from(client.Post(path.c_str(), {{"x-trevane-token", TEST_TOKEN}}, body,
                          "application/json"));
}

Answer PanelServer::raw(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  Answer a;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // `send` may take just part of the data, hence the loop. `MSG_NOSIGNAL` turns a connection
    // closed by the server into an error return instead of a signal that would kill the test
    // process.
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string text;
  char buf[65536];
  // Reads until the server closes, so the request has to ask for `Connection: close`.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return a;
  // 9 is the length of `HTTP/1.1 `, so parsing starts at the status code.
  a.status = std::atoi(text.c_str() + 9);
  std::size_t pos = text.find("\r\n") + 2;
  // The last header's line ends at `head_end`, which puts `pos` two past it and ends the loop.
  while (pos < head_end) {
    const auto eol = text.find("\r\n", pos);
    const std::string line = text.substr(pos, eol - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) a.headers[line.substr(0, colon)] = line.substr(colon + 2);
    pos = eol + 2;
  }
  a.body = text.substr(head_end + 4);
  return a;
}

}  // namespace trevane::panel
