#include "shell/desktop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "shell/recording_desktop.hpp"
#include "support/fixtures.hpp"

namespace trevane::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, which lets pid_in() poll for one that
// does not exist yet.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A process that is gone entirely: a zombie would still accept signal 0.
bool gone(int pid) {
  // ESRCH alone means that no such process exists; EPERM would mean that it exists but may not be
  // signalled.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits for something a background thread or child does; generous, never the point of a test.
template <class F>
bool eventually(F done) {
  // A thousand tries 10 ms apart give up after about ten seconds. The condition is tested before
  // the first sleep, so one that already holds costs no delay.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int pid_in(const std::filesystem::path& file) {
  // The child's shell creates the file before echo fills it, so the wait is for content, not
  // existence. Callers must reject the -1 of a time-out before using it as a pid, since kill()
  // takes -1 to mean many processes.
  if (!eventually([&] { return !read_file(file).empty(); })) return -1;
  return std::stoi(read_file(file));
}

TEST(SystemRunner, CapturesOutputAndExitStatusWithoutAShell) {
  SystemRunner runner;
  // printf repeats its format for each argument, so each one comes back followed by a bar. A shell
  // in between would have split or expanded these arguments.
  const RunResult r = runner.run({"printf", "%s|", "a b", "$HOME", "'\"; true"}, 5s, true);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "a b|$HOME|'\"; true|");

  const RunResult failed = runner.run({"sh", "-c", "echo partial; exit 3"}, 5s, true);
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_FALSE(failed.succeeded());
  EXPECT_EQ(failed.output, "partial\n");
}

TEST(SystemRunner, KillsAndReapsAChildPastItsTimeout) {
  SystemRunner runner;
  const auto t0 = std::chrono::steady_clock::now();
  // exec makes sleep take over the shell's pid, so the number printed by $$ is that of the very
  // process the time-out has to kill.
  const RunResult r = runner.run({"sh", "-c", "echo $$; exec sleep 30"}, 300ms, true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // killed, not waited for
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.succeeded());
  // Checked once, without polling: the child must already be reaped when run() returns.
  EXPECT_TRUE(gone(std::stoi(r.output)));
}

TEST(SystemRunner, MissingToolIsNotStarted) {
  SystemRunner runner;
  EXPECT_FALSE(runner.run({"kovira-trevane-no-such-tool"}, 1s, true).started);
  // An empty argument list is reported like a missing program.
  EXPECT_FALSE(runner.run({}, 1s, false).started);
  // Nothing is returned to check; the call just has to come back without throwing.
  runner.spawn_detached({"kovira-trevane-no-such-tool"}, 1s);
  EXPECT_EQ(runner.start({"kovira-trevane-no-such-tool"}), std::nullopt);
}

TEST(SystemRunner, BackgroundChildrenAreReapedAndBounded) {
  TempDir tmp;
  SystemRunner runner;
  // The first child ends by itself well inside its ten seconds, the second is cut off after 200
  // ms. Both must disappear without the test waiting on them.
  runner.spawn_detached({"sh", "-c", "echo $$ > " + (tmp / "quick").string()}, 10s);
  runner.spawn_detached({"sh", "-c", "echo $$ > " + (tmp / "hung").string() + "; exec sleep 30"},
                        200ms);
  const int quick = pid_in(tmp / "quick"), hung = pid_in(tmp / "hung");
  ASSERT_GT(quick, 0);
  ASSERT_GT(hung, 0);
  EXPECT_TRUE(eventually([&] { return gone(quick); }));
  EXPECT_TRUE(eventually([&] { return gone(hung); }));
}

TEST(SystemRunner, LongLivedChildEndsWithItsLifelineOrAtStop) {
  SystemRunner runner;
  // Closing the lifeline alone ends a child that waits on it, as when this process dies.
  auto child = runner.start({"cat"});
  ASSERT_TRUE(child);
  child->process->close_input();
  const auto status = child->process->wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  auto sleeper = runner.start({"sleep", "30"});
  ASSERT_TRUE(sleeper);
  runner.stop(*sleeper);
  EXPECT_TRUE(gone(sleeper->pid));
}

// Records what the desktop would run, answering runs with a scripted result.
class RecordingRunner : public ProcessRunner {
 public:
  std::vector<Argv> runs, detached, started;
  int stops = 0;
  // Success unless a test changes it: started, not timed out, exit status 0, no output.
  RunResult answer{true, false, 0, ""};

  RunResult run(const Argv& argv, std::chrono::milliseconds, bool) override {
    runs.push_back(argv);
    return answer;
  }
  void spawn_detached(const Argv& argv, std::chrono::milliseconds) override {
    detached.push_back(argv);
  }
  std::optional<ChildHandle> start(const Argv& argv) override {
    started.push_back(argv);
    return ChildHandle{4242, nullptr};
  }
  void stop(const ChildHandle& child) override { stops += child.pid == 4242; }
};

TEST(SystemDesktop, NotificationPlaysTheMatchingSoundOrNone) {
  struct Case {
    const char* sound;
    Argv player;
  } cases[] = {
      {"Glass", {"paplay", "/usr/share/sounds/freedesktop/stereo/complete.oga"}},
      {"Basso", {"paplay", "/usr/share/sounds/freedesktop/stereo/dialog-warning.oga"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<RecordingRunner>();
    SystemDesktop desktop(runner, {.sound_player = "paplay"});
    desktop.notify("Kovira", "12 photos envoyées", c.sound);
    // The "--" ends the options, so a title that begins with a dash would still be taken as text.
    std::vector<Argv> expected{
        {"notify-send", "-a", "Kovira Trevane", "--", "Kovira", "12 photos envoyées"}};
    if (!c.player.empty()) expected.push_back(c.player);
    EXPECT_EQ(runner->detached, expected) << '"' << c.sound << '"';
    // Both commands go through spawn_detached(), so notify() waits for neither of them.
    EXPECT_TRUE(runner->runs.empty());
  }
  auto runner = std::make_shared<RecordingRunner>();
  // With no sound argument the player gets the same file as for "Glass".
  SystemDesktop(runner, {.sound_player = "paplay"}).notify("T", "M");
  ASSERT_EQ(runner->detached.size(), 2u);
  EXPECT_EQ(runner->detached[1].back(), "/usr/share/sounds/freedesktop/stereo/complete.oga");
}

TEST(SystemDesktop, KeepAwakeStartsOneInhibitorAndStopsItEvenOnFailure) {
  auto runner = std::make_shared<RecordingRunner>();
  SystemDesktop desktop(runner);
  try {
    // The guard's destructor runs while the exception unwinds, so the inhibitor is already stopped
    // when the handler is entered.
    KeepAwake awake(desktop);
    desktop.keep_awake_start();  // a second start while running is a no-op
    throw std::runtime_error("run failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(runner->started.size(), 1u);
  EXPECT_EQ(runner->started[0].front(), "systemd-inhibit");
  EXPECT_EQ(runner->stops, 1);
  // With nothing running, a further stop must not reach the runner, so the count stays at 1.
  desktop.keep_awake_stop();
  EXPECT_EQ(runner->stops, 1);
}

TEST(SystemDesktop, RevealFallsBackToOpeningTheFolder) {
  for (int gdbus_status : {0, 1}) {
    auto runner = std::make_shared<RecordingRunner>();
    // The same answer serves each run() call, so with status 1 the fallback command fails too;
    // only its being tried is checked.
    runner->answer.exit_code = gdbus_status;
    SystemDesktop(runner).reveal("/photos/export/a.jpg");
    ASSERT_FALSE(runner->runs.empty());
    EXPECT_EQ(runner->runs[0].front(), "gdbus");
    if (gdbus_status == 0) {
      EXPECT_EQ(runner->runs.size(), 1u);
    } else {
      EXPECT_EQ(runner->runs.back(), (Argv{"xdg-open", "/photos/export"}));
    }
  }
}

// Real tools stood in for by small scripts first in PATH, to check what actually reaches them.
struct FakeToolsTest : ::testing::Test {
  TempDir tmp;
  // Copied into a string because setenv() may invalidate the pointer from getenv(). TearDown()
  // restores it so that later tests in this process find their tools.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  void SetUp() override {
    std::filesystem::create_directories(tmp / "bin");
    ::setenv("PATH", ((tmp / "bin").string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }
  // Writing a name again replaces the script, so one test can change a tool's behaviour between
  // cases. The temporary stream closes at the end of its statement, which matters because Linux
  // refuses to execute a file still open for writing.
  void tool(const std::string& name, const std::string& body) {
    const auto path = tmp / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // One line per argument, so an empty argument shows up as a blank line.
  std::string args_recorder() const {
    return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + (tmp / "args").string();
  }
};

TEST_F(FakeToolsTest, FolderDialogAnswersOrCancels) {
  struct Case {
    const char* what;
    std::string zenity;
    std::optional<std::filesystem::path> answer;
  } cases[] = {
      {"chosen", args_recorder() + "\nprintf '/photos/Course 10k\\n'", "/photos/Course 10k"},
      {"cancel button", "exit 1", std::nullopt},
      {"left open past the time-out", "exec sleep 30", std::nullopt},
      {"prints nothing", "exit 0", std::nullopt},
  };
  for (const Case& c : cases) {
    tool("zenity", c.zenity);
    // The 300 ms limit is what ends the case whose script sleeps for 30 seconds.
    SystemDesktop desktop(std::make_shared<SystemRunner>(), {.folder_dialog_timeout = 300ms});
    EXPECT_EQ(desktop.choose_folder("Choisir le \"dossier\" chaud"), c.answer) << c.what;
  }
  // Only the first case's script records its arguments, so they are still there after the loop.
  // The double quotes passed in the title are gone from what zenity received.
  EXPECT_EQ(read_file(tmp / "args"),
            "--file-selection\n--directory\n--title=Choisir le dossier chaud\n");
}

TEST_F(FakeToolsTest, MissingToolsAreSwallowed) {
  ::setenv("PATH", (tmp / "bin").c_str(), 1);  // nothing in it
  SystemDesktop desktop(std::make_shared<SystemRunner>(), {.sound_player = "paplay"});
  desktop.notify("T", "M", kErrorSound);
  desktop.keep_awake_start();
  desktop.keep_awake_stop();
  EXPECT_EQ(desktop.choose_folder("Dossier"), std::nullopt);
  EXPECT_EQ(desktop.choose_file("HALD", true), std::nullopt);
  desktop.reveal(tmp / "a.jpg");
  desktop.open(tmp / "a.jpg");
}

TEST_F(FakeToolsTest, RevealReachesTheFileManagerWithAnEncodedUri) {
  tool("gdbus", args_recorder());
  // The accented letter is two bytes in UTF-8, hence %C3%A9. The apostrophe becomes %27, as a bare
  // one would end the quoted string around the URI.
  SystemDesktop(std::make_shared<SystemRunner>()).reveal("/photos/l'été \"1\".jpg");
  const std::string args = read_file(tmp / "args");
  // The second newline is the blank line left by an empty argument after the URI list.
  EXPECT_NE(args.find("['file:///photos/l%27%C3%A9t%C3%A9%20%221%22.jpg']\n\n"), std::string::npos)
      << args;
}

TEST(RecordingDesktop, RecordsCallsAndPlaysBackAnswers) {
  RecordingDesktop desktop;
  desktop.notify("Terminé", "3 photos");
  desktop.notify("Erreur", "réseau", kErrorSound);
  desktop.queue_answer("/photos");
  EXPECT_EQ(desktop.choose_folder("Dossier"), std::filesystem::path("/photos"));
  // The single queued answer was used up by the folder dialog, so this one behaves as cancelled,
  // yet its prompt is still recorded.
  EXPECT_EQ(desktop.choose_file("LUT"), std::nullopt);
  {
    KeepAwake awake(desktop);
    EXPECT_TRUE(desktop.awake());
  }
  EXPECT_FALSE(desktop.awake());
  EXPECT_EQ(desktop.notifications(),
            (std::vector<RecordedNotification>{{"Terminé", "3 photos", "Glass"},
                                               {"Erreur", "réseau", "Basso"}}));
  EXPECT_EQ(desktop.prompts(), (std::vector<std::string>{"Dossier", "LUT"}));
}

}  // namespace
}  // namespace trevane::shell
