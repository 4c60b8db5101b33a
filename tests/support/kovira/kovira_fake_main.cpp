// kovira-fake: the fake Kovira service as a program, for tests that run the real agent in its
// own process. The first line on stdout is "listening on PORT" so the caller can read the port
// it was given; with --log, each finished request appends one JSON line to the file; with
// --events-json, GET /events answers that file's JSON (uploads still go to the --event ids); with
// --stall ROUTE=SECONDS (ROUTE: upload, process-selected, check-duplicates, events), every request
// of that route waits that long before its normal answer, as a stalled service does. A logged
// line carries the request's body (multipart forms excepted: their parts are named) and the
// answer's (sign-in bodies left out), so a test in another process knows which photo got which id
// and what was analysed.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/kovira/fake_kovira.hpp"

namespace {

// Sign-in bodies carry the password: never written to the log.
bool signs_in(trevane::testing::FakeRoute route) {
  return route == trevane::testing::FakeRoute::password_grant ||
         route == trevane::testing::FakeRoute::refresh_grant;
}

int usage() {
  std::cerr << "usage: kovira-fake --port N --email E --password P --event ID [--event ID ...]"
               " [--anon-key K] [--log FILE] [--events-json FILE] [--stall ROUTE=SECONDS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  trevane::testing::FakeKovira::Options options;
  options.events.clear();
  std::string log_path;
  std::vector<std::pair<trevane::testing::FakeRoute, std::chrono::milliseconds>> stalls;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (i + 1 >= argc) return usage();
      const std::string value = argv[++i];
      if (arg == "--port") {
        options.port = std::stoi(value);
      } else if (arg == "--email") {
        options.email = value;
      } else if (arg == "--password") {
        options.password = value;
      } else if (arg == "--event") {
        options.events.push_back(std::stoll(value));
      } else if (arg == "--anon-key") {
        options.anon_key = value;
      } else if (arg == "--log") {
        log_path = value;
      } else if (arg == "--stall") {
        const auto eq = value.find('=');
        if (eq == std::string::npos) return usage();
        using trevane::testing::FakeRoute;
        const std::map<std::string, FakeRoute> routes = {
            {"upload", FakeRoute::upload},
            {"process-selected", FakeRoute::process_selected},
            {"check-duplicates", FakeRoute::check_duplicates},
            {"events", FakeRoute::events}};
        const auto route = routes.find(value.substr(0, eq));
        if (route == routes.end()) return usage();
        stalls.emplace_back(route->second, std::chrono::milliseconds(static_cast<long long>(
                                               std::stod(value.substr(eq + 1)) * 1000)));
      } else if (arg == "--events-json") {
        std::ifstream in(value);
        if (!in) {
          std::cerr << "kovira-fake: cannot read " << value << "\n";
          return 1;
        }
        options.events_answer = nlohmann::json::parse(in);
      } else {
        return usage();
      }
    }
  } catch (const std::exception&) {
    return usage();
  }
  if (options.events.empty()) return usage();

  // Blocked before the server's threads exist, so they inherit the mask and only sigwait below
  // sees the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::ofstream log;
  std::mutex log_mutex;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app);
    if (!log) {
      std::cerr << "kovira-fake: cannot write " << log_path << "\n";
      return 1;
    }
  }

  try {
    trevane::testing::FakeKovira fake(options);
    for (const auto& [route, how_long] : stalls)
      fake.fail_next(route, trevane::testing::FakeFault::stalled(how_long), 1'000'000);
    if (log.is_open()) {
      fake.on_request([&](const trevane::testing::FakeRequest& r) {
        nlohmann::json parts = nlohmann::json::array();
        for (const auto& p : r.parts) parts.push_back({{"name", p.name}, {"filename", p.filename}});
        nlohmann::json line = {
            {"method", r.method},
            {"path", r.path},
            {"query", r.query},
            {"status", r.status},
            {"parts", parts},
            {"body", r.parts.empty() && !signs_in(r.route) ? r.body : std::string()},
            {"answer", r.answer}};
        std::lock_guard lock(log_mutex);
        log << line.dump() << '\n' << std::flush;
      });
    }
    std::printf("listening on %d\n", fake.port());
    // What to export so that trevane or trevane-agent in another shell talks to this stand-in.
    std::printf("export KOVIRA_API=%s KOVIRA_SUPABASE_URL=%s KOVIRA_SUPABASE_ANON_KEY=%s\n",
                fake.url().c_str(), fake.url().c_str(), options.anon_key.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
  } catch (const std::exception& e) {
    std::cerr << "kovira-fake: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
