// The application started for real under a decoder that crashes or hangs on one file (a shim
// preloaded into it and its children that stops whatever process opens a file named
// "crashme..."): the page's previews and review pictures of that file, and a run over its
// folder, cost that request only. The server keeps answering, the other photos are shown and
// developed, and the failure reaches the page as an unreadable photo.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "panel/panel_fixture.hpp"
#include "support/image_files.hpp"

namespace trevane::panel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

struct Fault {
  const char* name;   // TREVANE_FAULT
  const char* where;  // TREVANE_FAULT_WHERE
};

// `trevane` with the shim preloaded, on a port of its own, its output in `log`.
class FaultyApp {
 public:
  FaultyApp(const fs::path& root, const Fault& fault) : log_(root / "app.log") {
    port_ = free_port();
    std::vector<std::string> env{
        "HOME=" + (root / "home").string(), "TREVANE_HOME=" + (root / "app").string(),
        "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TREVANE_NO_BROWSER=1",
        "TREVANE_PORT=" + std::to_string(port_), std::string("TREVANE_TOKEN=") + TEST_TOKEN,
        "TREVANE_DECODE_TIME_LIMIT=4", std::string("LD_PRELOAD=") + TREVANE_FAULT_SHIM,
        "TREVANE_FAULT_MARKER=crashme", std::string("TREVANE_FAULT=") + fault.name,
        std::string("TREVANE_FAULT_WHERE=") + fault.where,
        // A sanitized program wants its runtime first in the list of libraries: the shim goes
        // before it, which changes nothing the sanitizer checks.
        "ASAN_OPTIONS=verify_asan_link_order=0"};
    if (const char* models = std::getenv("TREVANE_MODELS"))
      env.push_back(std::string("TREVANE_MODELS=") + models);
    std::vector<std::string> argv{TREVANE_APP_BIN, "--no-reload"};
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60, 0);
  }
  ~FaultyApp() {
    if (pid_ > 0 && alive()) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(50ms);
      if (alive()) ::kill(pid_, SIGKILL);
    }
    if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
  }
  FaultyApp(const FaultyApp&) = delete;
  FaultyApp& operator=(const FaultyApp&) = delete;

  // Whether the server came up within 20 s.
  bool answering() {
    for (int i = 0; i < 200 && alive(); ++i) {
      if (get("/api/version").status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool alive() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
      return false;
    }
    return true;
  }
  std::string death() const {
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "exited with code " + std::to_string(WEXITSTATUS(status_));
  }
  std::string log() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  Answer get(const std::string& path) { return answer(client_->Get(path, headers())); }
  Answer post(const std::string& path, const json& body) {
    return answer(client_->Post(path, headers(), body.dump(), "application/json"));
  }

 private:
  static httplib::Headers headers() { return {{"x-trevane-token", TEST_TOKEN}}; }
  static Answer answer(const httplib::Result& res) {
    if (!res) return {};
    return {res->status, res->body, {}};
  }
  fs::path log_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

std::string folder_query(const fs::path& folder) {
  return "?path=" + httplib::detail::encode_query_param(folder.string());
}

std::string query(const fs::path& folder, const std::string& name) {
  return folder_query(folder) + "&name=" + httplib::detail::encode_query_param(name);
}

// Every request is followed by these, which must still be served.
void expect_still_serving(FaultyApp& app, const std::string& after) {
  ASSERT_TRUE(app.alive()) << "after " << after << ": trevane " << app.death() << "\n" << app.log();
  EXPECT_EQ(app.get("/api/status").status, 200) << "after " << after;
}

void expect_unreadable(const Answer& a, const std::string& what) {
  EXPECT_GE(a.status, 400) << what;
  if (a.status >= 400 && !a.body.empty()) {
    const json detail = json::parse(a.body, nullptr, false);
    EXPECT_NE(detail.value("detail", std::string()).find("illisible"), std::string::npos)
        << what << ": " << a.body;
  }
}

class DecoderFault : public ::testing::TestWithParam<const char*> {};

TEST_P(DecoderFault, CostsOnlyTheRequestOfThatFile) {
  testing::TempDir dir;
  const fs::path photos = dir / "photos";
  fs::create_directories(photos);
  fs::create_directories(dir / "home");
  // Ordinary JPEGs all three: only the preloaded fault tells the bad one apart.
  testing::write_photo(photos / "good_1.jpg", 900, 600, 1);
  testing::write_photo(photos / "crashme.jpg", 900, 600, 2);
  testing::write_photo(photos / "good_2.jpg", 900, 600, 3);

  {
    // The agent reads each photo whole in the application to recognise copies (a digest, no
    // decoding): a fault on every open would stop it there. Here only the workers meet it.
    FaultyApp app(dir.path(), {GetParam(), "workers"});
    if (!app.answering())
      GTEST_SKIP() << "trevane does not come up with the fault shim preloaded (a sanitized "
                      "build may refuse it): "
                   << app.log();
    const Answer started = app.post("/api/start", {{"watch", photos.string()},
                                                   {"event_id", 0},
                                                   {"options", json::object()},
                                                   {"dry_run", true},
                                                   {"once", true}});
    ASSERT_EQ(started.status, 200) << started.body;
    json status;
    for (int i = 0; i < 600; ++i) {
      status = app.get("/api/status").json();
      if (!status.value("running", true)) break;
      ASSERT_TRUE(app.alive()) << "during the run: trevane " << app.death() << "\n" << app.log();
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(status.value("running", true)) << status.dump();
    const Answer review = app.get("/api/review" + folder_query(photos));
    ASSERT_EQ(review.status, 200) << review.body;
    std::map<std::string, json> items;
    const json listed = review.json();
    for (const auto& item : listed.at("items")) items[item.at("name").get<std::string>()] = item;
    ASSERT_EQ(items.size(), 3u) << review.body;
    for (const char* good : {"good_1.jpg", "good_2.jpg"}) {
      EXPECT_FALSE(items[good].at("failed").get<bool>()) << items[good].dump();
      EXPECT_EQ(items[good].at("status"), "developed") << items[good].dump();
    }
    EXPECT_TRUE(items["crashme.jpg"].at("failed").get<bool>()) << items["crashme.jpg"].dump();
    EXPECT_NE(items["crashme.jpg"].value("error", std::string()).find("illisible"),
              std::string::npos)
        << items["crashme.jpg"].dump();
    expect_still_serving(app, "the run");
  }

  // Now the fault strikes any process that opens the file, the application's own included.
  FaultyApp app(dir.path(), {GetParam(), "all"});
  ASSERT_TRUE(app.answering()) << app.log();
  struct Ask {
    const char* what;
    std::function<Answer(const std::string& name)> send;
  };
  const std::vector<Ask> asks = {
      {"preview",
       [&](const std::string& name) {
         return app.post("/api/preview-render", {{"path", photos.string()},
                                                 {"name", name},
                                                 {"want", {"after", "before", "frame"}},
                                                 {"side", 400},
                                                 {"options", json::object()}});
       }},
      {"camera rendition",
       [&](const std::string& name) {
         return app.get("/api/preview-camera" + query(photos, name));
       }},
      {"review picture",
       [&](const std::string& name) { return app.get("/api/review-thumb" + query(photos, name)); }},
  };
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.what);
    expect_unreadable(ask.send("crashme.jpg"), ask.what);
    expect_still_serving(app, ask.what);
    const Answer good = ask.send("good_1.jpg");
    EXPECT_EQ(good.status, 200) << good.body.substr(0, 300);
    // A second ask of the bad file meets a fresh worker and the same answer.
    expect_unreadable(ask.send("crashme.jpg"), ask.what);
    expect_still_serving(app, ask.what);
  }
  const Answer developed = app.get("/api/review-after" + query(photos, "good_2.jpg"));
  EXPECT_EQ(developed.status, 200) << developed.body.substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(CrashOrHang, DecoderFault, ::testing::Values("crash", "hang"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace trevane::panel
