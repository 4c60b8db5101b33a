// Uploads whose answer is lost after the service kept the photo: a fault-injecting proxy between
// a real agent process and the fake service (itself a process, so it can be stopped with
// SIGSTOP), real sockets on 127.0.0.1. Whatever takes the answer, no photo may be accepted twice,
// and every photo the service accepted must be analysed or shown as sent without confirmation.
// The agent runs with a read time-out of 1 s instead of the uploads' 60 s, so the service's
// pauses are scaled with it: the 90 s SIGSTOP (one and a half read time-outs) is 1.5 s here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "support/processes.hpp"
#include "agent/agent.hpp"
#include "agent/once_agent.hpp"
#include "agent/develop_worker.hpp"
#include "agent/run_events.hpp"
#include "service/kovira_api.hpp"
#include "shell/recording_desktop.hpp"
#include "support/fault_proxy.hpp"
#include "support/fixtures.hpp"
#include "support/image_files.hpp"

extern char** environ;

namespace trevane::agent {
namespace {

namespace fs = std::filesystem;
using test::wait_for;
using test::slurp;
using namespace std::chrono_literals;
using testing::FaultProxy;
using testing::ProxyFault;

constexpr const char* RUN_AGENT_ARG = "--run-agent";
constexpr std::int64_t EVENT = 42;
constexpr const char* EMAIL = "photographe@example.com";
constexpr const char* PASSWORD = "mot-de-passe-du-test";
constexpr const char* ANON_KEY = "fake-anon-key";
constexpr int PHOTOS = 3;

// argv: RUN_AGENT_ARG watch db url
int run_agent(char** argv) {
  return run_once_agent(argv[2], argv[3], argv[4], EMAIL, PASSWORD, ANON_KEY, EVENT);
}

pid_t spawn(const std::vector<std::string>& args, int out_fd_from, const fs::path* out_file) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_file) {
    posix_spawn_file_actions_addopen(&fa, 1, out_file->c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out_fd_from, 1);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The fake service in a process of its own, logging every request it finished.
class FakeProcess {
 public:
  explicit FakeProcess(const fs::path& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = spawn({TREVANE_KOVIRA_FAKE_BIN, "--port", "0", "--email", EMAIL, "--password", PASSWORD,
                  "--event", std::to_string(EVENT), "--anon-key", ANON_KEY, "--log", log.string()},
                 fds[1], nullptr);
    ::close(fds[1]);
    std::string first;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') first += c;
    ::close(fds[0]);
    if (pid_ <= 0 || first.rfind("listening on ", 0) != 0)
      throw std::runtime_error("kovira-fake did not start: " + first);
    port_ = std::stoi(first.substr(13));
  }
  ~FakeProcess() {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    if (!wait_for(pid_, 10s)) {
      ::kill(pid_, SIGKILL);
      wait_for(pid_, 10s);
    }
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// What the service kept and analysed, read from its request log.
struct ServiceRecord {
  std::map<std::string, int> accepted;        // file name -> uploads kept
  std::map<std::int64_t, std::string> by_id;  // photo id -> file name
  std::set<std::int64_t> analysed;
};

ServiceRecord read_service_log(const fs::path& log) {
  ServiceRecord r;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    const std::string path = j["path"];
    if (j["status"] != 200) continue;
    const auto answer = nlohmann::json::parse(j["answer"].get<std::string>(), nullptr, false);
    if (path.ends_with("/upload")) {
      std::string name;
      for (const auto& p : j["parts"])
        if (p["name"] == "file") name = p["filename"];
      ++r.accepted[name];
      r.by_id[answer["id"].get<std::int64_t>()] = name;
    } else if (path.ends_with("/process-selected")) {
      for (const auto& id : nlohmann::json::parse(j["body"].get<std::string>()))
        r.analysed.insert(id.get<std::int64_t>());
    }
  }
  return r;
}

struct Trial {
  FakeProcess& fake;
  FaultProxy& proxy;
  std::vector<std::thread> helpers;  // joined before the service goes
  std::atomic<bool> over{false};
};

struct FaultCase {
  const char* name;
  std::function<void(Trial&)> arrange;
  // Killed with SIGKILL once an answer was lost, then started again without faults.
  bool kill_while_withheld = false;
};

// The service stops with the photo on its way to it, and resumes `pause` later.
std::function<void(Trial&)> stop_service_for(std::chrono::milliseconds pause) {
  return [pause](Trial& t) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    ProxyFault f;
    const pid_t pid = t.fake.pid();
    f.before_forward = [pid, stopped] {
      ::kill(pid, SIGSTOP);
      *stopped = true;
    };
    t.proxy.fail_uploads(f, 1);
    t.helpers.emplace_back([pid, pause, stopped, &t] {
      while (!*stopped && !t.over) std::this_thread::sleep_for(5ms);
      if (!*stopped) return;
      std::this_thread::sleep_for(pause);
      ::kill(pid, SIGCONT);
    });
  };
}

const FaultCase CASES[] = {
    {"forwarded then answered 500",
     [](Trial& t) {
       t.proxy.fail_uploads(
           ProxyFault::replaced(500, R"({"detail":"Internal Server Error"})", "application/json"),
           2);
     }},
    {"forwarded then answered with something that is not JSON",
     [](Trial& t) {
       t.proxy.fail_uploads(ProxyFault::replaced(200, "<html><body>OK</body></html>", "text/html"),
                            2);
     }},
    {"answer stalled past the read time-out",
     [](Trial& t) { t.proxy.fail_uploads(ProxyFault::withheld(3s), 2); }},
    {"service stopped (SIGSTOP) for one and a half read time-outs", stop_service_for(1500ms)},
    {"service stopped (SIGSTOP) past the wait before asking the event", stop_service_for(5000ms)},
    {"agent killed (SIGKILL) during a stalled upload, then started again",
     [](Trial& t) { t.proxy.fail_uploads(ProxyFault::withheld(30s), 1); }, true},
};

pid_t start_agent(const FaultProxy& proxy, const fs::path& watch, const fs::path& db,
                  const fs::path& log) {
  return spawn({"/proc/self/exe", RUN_AGENT_ARG, watch.string(), db.string(), proxy.url()}, -1,
               &log);
}

std::optional<int> finish(pid_t pid) {
  auto status = wait_for(pid, 60s);
  if (!status) {
    ::kill(pid, SIGKILL);
    wait_for(pid, 10s);
  }
  return status;
}

TEST(UploadFaults, NoPhotoAcceptedTwiceAndEveryAcceptedOneAnalysedOrShownAsSentUnconfirmed) {
  for (const FaultCase& c : CASES) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path watch = dir / "photos";
    fs::create_directories(watch);
    for (int i = 0; i < PHOTOS; ++i)
      testing::write_photo(watch / ("P" + std::to_string(i) + ".jpg"), 480, 320, i + 1);
    const fs::path db = dir / "session" / "_trevane.db";
    fs::create_directories(db.parent_path());
    const fs::path run_log = dir / "run.log", service_log = dir / "service.log";

    std::optional<int> status;
    int lost = 0;
    {
      FakeProcess fake(service_log);
      FaultProxy proxy(fake.port());
      Trial trial{fake, proxy, {}, {false}};
      c.arrange(trial);
      pid_t pid = start_agent(proxy, watch, db, run_log);
      ASSERT_GT(pid, 0);
      if (c.kill_while_withheld) {
        ASSERT_TRUE(proxy.wait_for_lost_answers(1, 60s)) << slurp(run_log);
        ::kill(pid, SIGKILL);
        ASSERT_EQ(wait_for(pid, 10s), -1) << "the agent ended before its kill";
        proxy.clear_faults();
        pid = start_agent(proxy, watch, db, run_log);
        ASSERT_GT(pid, 0);
      }
      status = finish(pid);
      lost = proxy.answers_lost();
      trial.over = true;
      for (auto& h : trial.helpers) h.join();
    }
    const std::string log = slurp(run_log);
    ASSERT_EQ(status, 0) << log;
    EXPECT_GE(lost, c.kill_while_withheld ? 1 : 0);

    const ServiceRecord service = read_service_log(service_log);
    std::map<std::string, int> once;
    for (int i = 0; i < PHOTOS; ++i) once["P" + std::to_string(i) + ".jpg"] = 1;
    EXPECT_EQ(service.accepted, once) << log;

    Store store(db, Store::OpenMode::read_only);
    for (const auto& [id, name] : service.by_id) {
      if (service.analysed.count(id)) continue;
      const auto row = store.photo((watch / name).string());
      ASSERT_TRUE(row) << name;
      EXPECT_EQ(row->status, PhotoStatus::received_without_id)
          << name << " accepted as photo " << id << " but neither analysed nor shown as sent:\n"
          << log;
      EXPECT_NE(log.find("↑ " + name + " " + RECEIVED_WITHOUT_ID_TEXT), std::string::npos)
          << name << "\n"
          << log;
    }
    for (const auto& [s, n] : store.counts())
      EXPECT_TRUE(s == PhotoStatus::processed || s == PhotoStatus::received_without_id)
          << n << " " << s << "\n"
          << log;
  }
}

}  // namespace
}  // namespace trevane::agent

int main(int argc, char** argv) {
  if (trevane::agent::is_develop_worker(argc, argv)) return trevane::agent::develop_worker_main();
  if (argc == 5 && std::strcmp(argv[1], trevane::agent::RUN_AGENT_ARG) == 0)
    return trevane::agent::run_agent(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
