// kill -9 at random moments of a real run against the fake service, the agent started again each
// time until the folder is done: every photo reaches the event exactly once and no temporary file
// is left. The agent runs in a child process of this program (started with RUN_AGENT_ARG) with
// short pacing, so a trial takes seconds; its develop workers are this program again too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "support/processes.hpp"
#include "agent/agent.hpp"
#include "agent/once_agent.hpp"
#include "agent/develop_worker.hpp"
#include "service/kovira_api.hpp"
#include "shell/recording_desktop.hpp"
#include "support/fixtures.hpp"
#include "support/image_files.hpp"
#include "support/kovira/fake_kovira.hpp"

extern char** environ;

namespace trevane::agent {
namespace {

namespace fs = std::filesystem;
using test::wait_for;
using test::slurp;
using namespace std::chrono_literals;

constexpr const char* RUN_AGENT_ARG = "--run-agent";
constexpr std::int64_t EVENT = 42;

// argv: RUN_AGENT_ARG watch db url email password anon_key
int run_agent(char** argv) {
  return run_once_agent(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], EVENT);
}

pid_t start_agent(const testing::FakeKovira& fake, const fs::path& watch, const fs::path& db,
                  const fs::path& log) {
  std::vector<std::string> args{
      "/proc/self/exe", RUN_AGENT_ARG,        watch.string(),          db.string(),
      fake.url(),       fake.options().email, fake.options().password, fake.options().anon_key};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST(AgentKill9, EveryPhotoReachesTheEventOnceWhateverTheMomentOfTheKill) {
  std::mt19937 rng(20261214);
  // Up to 0.9 s covers the start-up, development, uploads and analysis of these small photos: the
  // loop claims each stage's work the moment the previous one ends, so a run is over soon after.
  std::uniform_int_distribution<int> kill_after_ms(0, 900);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitized build runs each trial several times slower; four of them still take every kill
  // path under its checks, and the optimised build runs all ten.
  constexpr int TRIALS = 4;
#else
  constexpr int TRIALS = 10;
#endif
  constexpr int PHOTOS = 6, KILLS_PER_TRIAL = 3;
  int kills = 0, found_on_event = 0;
  for (int trial = 0; trial < TRIALS; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    testing::FakeKovira fake;
    testing::TempDir dir;
    const fs::path watch = dir / "photos";
    fs::create_directories(watch);
    for (int i = 0; i < PHOTOS; ++i)
      testing::write_photo(watch / ("P" + std::to_string(i) + ".jpg"), 480, 320, i + 1);
    const fs::path db = dir / "session" / "_trevane.db";
    fs::create_directories(db.parent_path());
    std::optional<int> status;
    for (int start = 0; !status; ++start) {
      const pid_t pid = start_agent(fake, watch, db, dir / "run.log");
      ASSERT_GT(pid, 0);
      if (start < KILLS_PER_TRIAL) {
        status = wait_for(pid, std::chrono::milliseconds(kill_after_ms(rng)));
        if (status) break;  // done before its kill
        ::kill(pid, SIGKILL);
        // An agent that ended between the last look and the kill was done before it.
        const std::optional<int> ended = wait_for(pid, 10s);
        ASSERT_TRUE(ended) << "still running after SIGKILL";
        if (*ended != -1) {
          status = ended;
          break;
        }
        ++kills;
      } else {
        status = wait_for(pid, 120s);
        if (!status) {
          ::kill(pid, SIGKILL);
          wait_for(pid, 10s);
        }
      }
    }
    ASSERT_EQ(status, 0) << slurp(dir / "run.log");
    const std::string log = slurp(dir / "run.log");
    for (const std::string& found : {std::string("déjà sur l'event"),
                                    std::string(RECEIVED_WITHOUT_ID_TEXT)})
      for (auto pos = log.find(found); pos != std::string::npos; pos = log.find(found, pos + 1))
        ++found_on_event;

    std::map<std::string, int> accepted, expected;
    for (const auto& u : fake.uploads()) ++accepted[u.filename];
    for (int i = 0; i < PHOTOS; ++i) expected["P" + std::to_string(i) + ".jpg"] = 1;
    EXPECT_EQ(accepted, expected) << slurp(dir / "run.log");
    // A photo whose upload reached the event just before a kill is found there by the next run:
    // received without its id when the kill cut its try, a duplicate when it came after.
    for (const auto& [status, n] : Store(db).counts())
      EXPECT_TRUE(status == PhotoStatus::processed || status == PhotoStatus::skipped_duplicate ||
                  status == PhotoStatus::received_without_id)
          << n << " " << status;
    for (const fs::path& folder : {watch, watch / "_developed"})
      for (const auto& e : fs::directory_iterator(folder))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
  }
  // How much the random moments covered: runs killed, and uploads a kill cut short after the
  // service had kept them.
  RecordProperty("kills", kills);
  RecordProperty("found_on_event_after_a_kill", found_on_event);
  EXPECT_GE(kills, TRIALS);
}

}  // namespace
}  // namespace trevane::agent

int main(int argc, char** argv) {
  if (trevane::agent::is_develop_worker(argc, argv)) return trevane::agent::develop_worker_main();
  if (argc == 8 && std::strcmp(argv[1], trevane::agent::RUN_AGENT_ARG) == 0)
    return trevane::agent::run_agent(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
