// The agent as a real process: killed outright in the middle of a batch, or interrupted, and
// started again on the same folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/processes.hpp"
#include "agent/command_line.hpp"
#include "support/fixtures.hpp"
#include "support/image_files.hpp"
#include "support/kovira/fake_kovira.hpp"

// Starts the agent's binary as a child process with its own environment, sends it signals, and
// judges it from outside by its exit status, its log, its session database and the exported files.
// Tests poll the log, or the fake service's request count, to know when the run has reached the
// moment to interrupt, then signal it and wait for the end. The database is read once the agent
// has ended. Each test or case has its own temporary folder, which serves as home and keeps
// sessions under "app"; a second run on that folder resumes the first. The command-line test is
// the exception: it calls the entry point in this process.
extern char** environ;

namespace trevane::agent {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using namespace std::chrono_literals;

// Owns one child from spawn to reaping. An object that goes out of scope kills a child still
// running, so a failed assertion leaves no agent behind.
class AgentProcess {
 public:
  // The child inherits nothing from the test's environment: it sees only the variables listed
  // here, so the settings of the machine cannot change a result. TREVANE_HOME puts the sessions
  // under home/app, where only_session_db() looks for them.
  AgentProcess(const std::vector<std::string>& args, const fs::path& home, const fs::path& log,
               const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env{"HOME=" + home.string(), "TREVANE_HOME=" + (home / "app").string(),
                                 "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // Has to be passed on by hand, since the environment is built from scratch.
    if (const char* models = std::getenv("TREVANE_MODELS"))
      env.push_back(std::string("TREVANE_MODELS=") + models);
    std::vector<std::string> argv{TREVANE_AGENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // These arrays point into the strings of argv and env, so neither vector may change from here
    // until the spawn. Both arrays end with the null pointer that posix_spawn needs to find their
    // end.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added: descriptor 1 must already be the log when 2
    // becomes its copy, or the error output would go to the test's own output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // posix_spawn returns an error number, not -1. On failure pid_ is put back to -1, which
    // started() reports and the destructor skips.
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AgentProcess() {
    // Both conditions matter: kill() with -1 would signal every process it may reach, and a pid
    // already reaped may belong to another process by now.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) { kill(pid_, sig); }
  // Exit status, or -1 on time-out / death by signal.
  int wait(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // With WNOHANG the call gives 0 while the child runs and its pid once it has ended, so the
      // loop can keep its time limit.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // Tells the two meanings of -1 apart: after a death by signal killed_by_ holds its number,
        // after a time-out it is still 0.
        if (WIFSIGNALED(status)) killed_by_ = WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  // The signal that ended the process, 0 when it exited or is still running.
  int killed_by() const { return killed_by_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int killed_by_ = 0;
};

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

bool wait_for_text(const fs::path& log, const std::string& what, int times,
                   std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Reads the whole log again at each turn; more occurrences than asked for also end the wait,
    // since several lines may arrive between two reads.
    if (occurrences(slurp(log), what) >= times) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Returns the first database met, which is the only one as long as a test keeps to one session per
// home. The path is empty when there is none.
fs::path only_session_db(const fs::path& app) {
  for (const auto& e : fs::recursive_directory_iterator(app / "sessions"))
    if (e.path().filename() == "_trevane.db") return e.path();
  return {};
}

// Reads the database directly, without the agent's own store code. `integrity` is written only if
// the check yields a row; otherwise the caller's empty string stays and fails the comparison with
// "ok".
std::map<std::string, int> counts_of(const fs::path& db, std::string* integrity) {
  sqlite3* c = nullptr;
  sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  std::map<std::string, int> out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, "SELECT status, COUNT(*) FROM photos GROUP BY status", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW)
    out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int(st, 1);
  sqlite3_finalize(st);
  // A sound database answers with the single row "ok", so the first row is enough to decide.
  sqlite3_prepare_v2(c, "PRAGMA integrity_check", -1, &st, nullptr);
  if (sqlite3_step(st) == SQLITE_ROW)
    *integrity = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  // Statements have to be finalized before the close: sqlite3_close() refuses a connection that
  // still has one.
  sqlite3_finalize(st);
  sqlite3_close(c);
  return out;
}

TEST(AgentProcess, ResumesAfterSigkillWithEveryPhotoDevelopedOnce) {
  testing::TempDir dir;
  const fs::path watch = dir / "photos";
  fs::create_directories(watch);
  for (int i = 0; i < 12; ++i)
    testing::write_photo(watch / ("R" + std::to_string(10 + i) + ".jpg"), 2400, 1600, i + 1);
  const std::vector<std::string> args{"--watch", watch.string(), "--event",
                                      "3",       "--dry-run",    "--once"};
  {
    AgentProcess first(args, dir.path(), dir / "first.log");
    ASSERT_TRUE(first.started());
    // Two finished photos out of twelve: there is work to keep and work left to resume when the
    // kill comes.
    ASSERT_TRUE(wait_for_text(dir / "first.log", "✦ développée", 2, 60s))
        << slurp(dir / "first.log");
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait(10s), -1);
  }
  AgentProcess second(args, dir.path(), dir / "second.log");
  // Generous: a sanitizer build on a loaded machine develops these twelve photos slowly.
  ASSERT_EQ(second.wait(300s), 0) << slurp(dir / "second.log");

  std::string integrity;
  EXPECT_EQ(counts_of(only_session_db(dir / "app"), &integrity),
            (std::map<std::string, int>{{"developed", 12}}));
  EXPECT_EQ(integrity, "ok");
  int jpegs = 0;
  for (const auto& e : fs::directory_iterator(watch / "_developed")) {
    const std::string name = e.path().filename().string();
    EXPECT_NE(name[0], '.') << "leftover temporary file " << name;
    // Adds 1 for a .jpg and 0 otherwise; the total must be one export per photo over both runs.
    jpegs += e.path().extension() == ".jpg";
  }
  EXPECT_EQ(jpegs, 12);
  // Photos finished before the kill are not developed again.
  EXPECT_LT(occurrences(slurp(dir / "second.log"), "✦ développée"), 12);
}

// Children of `parent` started as develop workers (their command line holds the hidden argument).
std::vector<pid_t> develop_workers_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path() / "stat");
    // The last parenthesis ends the command name, which may hold some itself: "42 (a) b) S 7"
    // leaves " S 7", thus state S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The arguments in cmdline are separated by NUL bytes, which std::string keeps, so the search
    // reaches past the first one.
    if (ppid == parent && slurp(e.path() / "cmdline").find("--develop-worker") != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

// The program develops in copies of itself; killed outright, it takes them along.
TEST(AgentProcess, DevelopsInWorkersThatDieWithIt) {
  testing::TempDir dir;
  const fs::path watch = dir / "photos";
  fs::create_directories(watch);
  for (int i = 0; i < 6; ++i)
    testing::write_photo(watch / ("W" + std::to_string(i) + ".jpg"), 1600, 1066, i + 1);
  const std::vector<std::string> args{"--watch", watch.string(), "--event",
                                      "3",       "--dry-run",    "--once"};
  {
    AgentProcess first(args, dir.path(), dir / "first.log");
    ASSERT_TRUE(wait_for_text(dir / "first.log", "✦ développée", 1, 60s))
        << slurp(dir / "first.log");
    // Must come before the kill: orphans get a new parent and could no longer be found through
    // this one.
    const std::vector<pid_t> workers = develop_workers_of(first.pid());
    // With an empty list the check that no worker survives would pass without testing anything.
    ASSERT_FALSE(workers.empty());
    for (pid_t w : workers)
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(w) + "/exe"),
                fs::canonical(TREVANE_AGENT_BIN));
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait(10s), -1);
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Signal 0 sends nothing and only tests that the pid exists. The workers are not children of
    // this test, so waitpid() cannot be used; a zombie still counts as alive until its new parent
    // reaps it.
    auto alive = [&] {
      int n = 0;
      for (pid_t w : workers) n += ::kill(w, 0) == 0;
      return n;
    };
    while (alive() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(alive(), 0) << "a develop worker outlived the agent";
  }
  AgentProcess second(args, dir.path(), dir / "second.log");
  ASSERT_EQ(second.wait(300s), 0) << slurp(dir / "second.log");
  std::string integrity;
  EXPECT_EQ(counts_of(only_session_db(dir / "app"), &integrity),
            (std::map<std::string, int>{{"developed", 6}}));
}

TEST(AgentProcess, InterruptEndsTheRunWithItsSummary) {
  testing::TempDir dir;
  const fs::path watch = dir / "photos";
  fs::create_directories(watch);
  testing::write_photo(watch / "A.jpg", 300, 200);
  // Without --once the run goes on watching, so only the signal can end it.
  AgentProcess agent({"--watch", watch.string(), "--event", "3", "--dry-run"}, dir.path(),
                     dir / "run.log");
  ASSERT_TRUE(wait_for_text(dir / "run.log", "✦ développée A.jpg", 1, 60s))
      << slurp(dir / "run.log");
  agent.signal(SIGINT);
  // Status 0 shows that the agent handled the signal and exited by itself; a death by SIGINT would
  // give -1.
  EXPECT_EQ(agent.wait(20s), 0);
  const std::string log = slurp(dir / "run.log");
  EXPECT_EQ(occurrences(log, "Terminé — 0 en attente · 1 à uploader"), 1) << log;
  EXPECT_EQ(occurrences(log, "(Ctrl-C pour arrêter)"), 1);
}

TEST(AgentProcess, UploadsToTheServiceNamedByTheEnvironment) {
  testing::FakeKovira fake;
  testing::TempDir dir;
  const fs::path watch = dir / "photos";
  fs::create_directories(watch);
  testing::write_photo(watch / "A.jpg", 600, 400, 1);
  testing::write_photo(watch / "B.jpg", 600, 400, 2);
  AgentProcess agent(
      {"--watch", watch.string(), "--event", "42", "--once"}, dir.path(), dir / "run.log",
      {"KOVIRA_API=" + fake.url(), "KOVIRA_SUPABASE_URL=" + fake.url(),
       "KOVIRA_SUPABASE_ANON_KEY=" + fake.options().anon_key,
       "KOVIRA_EMAIL=" + fake.options().email, "KOVIRA_PASSWORD=" + fake.options().password});
  ASSERT_EQ(agent.wait(120s), 0) << slurp(dir / "run.log");
  EXPECT_EQ(fake.uploads().size(), 2u);
  EXPECT_EQ(fake.processed().size(), 2u);
  const std::string log = slurp(dir / "run.log");
  EXPECT_EQ(occurrences(log, "Connecté — event 42 accessible"), 1) << log;
  EXPECT_EQ(occurrences(log, fake.options().password), 0);  // never printed
}

// One fake server plays both the API and the Supabase side, hence the same address twice.
std::vector<std::string> fake_env(const testing::FakeKovira& fake) {
  return {"KOVIRA_API=" + fake.url(), "KOVIRA_SUPABASE_URL=" + fake.url(),
          "KOVIRA_SUPABASE_ANON_KEY=" + fake.options().anon_key,
          "KOVIRA_EMAIL=" + fake.options().email, "KOVIRA_PASSWORD=" + fake.options().password};
}

bool wait_for_requests(const testing::FakeKovira& fake, testing::FakeRoute route,
                       std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Returns at the first request on the route, which has to be counted on arrival, since a stalled
  // one gets no answer within the limit.
  while (fake.count(route) == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Ctrl-C while the service holds a request without answering (an upload waits 60 s for its
// answer, an analysis request 120 s): the run still ends after its short wait with its summary,
// and the rows keep their last written status. A second signal ends the process at once.
TEST(AgentProcess, InterruptEndsTheRunWhileTheServiceStalls) {
  using testing::FakeRoute;
  struct Case {
    const char* what;
    FakeRoute stalled;
    int second_signal;  // 0: none
    const char* status_left;
  } cases[] = {
      // The upload abandoned at the stop may have reached the service: the next run asks the
      // event before it sends the photo again.
      {"stalled upload", FakeRoute::upload, 0, "unconfirmed"},
      {"stalled analysis", FakeRoute::process_selected, 0, "uploaded"},
      {"stalled upload, second Ctrl-C", FakeRoute::upload, SIGINT, "unconfirmed"},
      {"stalled upload, then SIGTERM", FakeRoute::upload, SIGTERM, "unconfirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeKovira fake;
    fake.fail_next(c.stalled, testing::FakeFault::stalled(180s));
    testing::TempDir dir;
    const fs::path watch = dir / "photos";
    fs::create_directories(watch);
    testing::write_photo(watch / "A.jpg", 600, 400, 1);
    AgentProcess agent({"--watch", watch.string(), "--event", "42"}, dir.path(), dir / "run.log",
                       fake_env(fake));
    ASSERT_TRUE(wait_for_requests(fake, c.stalled, 60s)) << slurp(dir / "run.log");
    const auto asked = std::chrono::steady_clock::now();
    agent.signal(SIGINT);
    if (c.second_signal) {
      std::this_thread::sleep_for(500ms);
      agent.signal(c.second_signal);
      EXPECT_EQ(agent.wait(10s), -1);
      EXPECT_EQ(agent.killed_by(), c.second_signal) << slurp(dir / "run.log");
    } else {
      // The bound only tells an ended run from one waiting out the service's time-out.
      EXPECT_EQ(agent.wait(30s), 0) << slurp(dir / "run.log");
      const std::string log = slurp(dir / "run.log");
      EXPECT_EQ(occurrences(log, "Terminé — "), 1) << log;
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    RecordProperty(std::string("seconds_to_exit_") + (c.second_signal ? "second_signal_" : "") +
                       (c.stalled == FakeRoute::upload ? "upload" : "analysis"),
                   std::to_string(took));
    std::string integrity;
    EXPECT_EQ(counts_of(only_session_db(dir / "app"), &integrity),
              (std::map<std::string, int>{{c.status_left, 1}}));
    EXPECT_EQ(integrity, "ok");
  }
}

TEST(AgentCommandLine, RefusesWhatItCannotUse) {
  testing::TempDir dir;
  fs::create_directories(dir / "photos");
  std::ofstream(dir / "settings.json") << "{}";
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--event", "3"}, 2},                                            // --watch missing
      {{"--watch", (dir / "photos").string(), "--event", "trois"}, 2},  // not an integer
      {{"--watch", (dir / "photos").string(), "--event", "3", "--bogus"}, 2},
      {{"--watch", (dir / "nowhere").string(), "--event", "3", "--dry-run"}, 1},
      {{"--watch", (dir / "photos").string(), "--event", "3", "--settings",
        (dir / "settings.json").string()},
       1},  // an upload run without credentials nor a terminal to ask them on
      {{"--watch", (dir / "photos").string(), "--event", "3", "--dry-run", "--settings",
        (dir / "settings.json").string(), "--out", (dir / "photos" / ".").string()},
       1},  // exporting into the photo folder
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent_main(c.args, shell::Config{}), c.status) << c.args.back();
  const CommandLine cl = parse_command_line({"--watch=~/p", "--event=12", "--once", "--no-adjust"});
  EXPECT_EQ(cl.watch, "~/p");
  EXPECT_EQ(cl.event, 12);
  EXPECT_TRUE(cl.once && cl.no_adjust && !cl.dry_run);
  const std::string help = help_text();
  for (const char* text : {"dossier surveillé (hot folder)", "traite le lot présent puis sort",
                           "développe sans uploader", "id de l'event Kovira cible"})
    EXPECT_NE(help.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace trevane::agent
