// Children started through base::Subprocess, real processes all: what crosses their pipes, what
// they do not inherit from us, and that no way out of an owner leaves one running or unreaped.
#include "base/subprocess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace trevane::base {
namespace {

using namespace std::chrono_literals;

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Neither running nor a zombie: reaped.
bool reaped(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

LaunchPlan shell(const std::string& script) {
  LaunchPlan plan;
  plan.argv = {"/bin/sh", "-c", script};
  return plan;
}

TEST(Subprocess, PipesCarryItsInputOutputAndErrorAndItsStatusComesBack) {
  LaunchPlan plan = shell("read x; echo \"got $x\"; echo oops >&2; exit 3");
  plan.in = plan.out = plan.err = Stream::pipe;
  Subprocess child(plan);
  ASSERT_EQ(::write(child.input(), "hi\n", 3), 3);
  child.close_input();
  EXPECT_EQ(read_all(child.output()), "got hi\n");
  EXPECT_EQ(read_all(child.error()), "oops\n");
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_EQ(child.try_wait(), status);  // asked again, the same answer
}

// Our descriptors without close-on-exec (a socket, the session database), our blocked stop
// signals and our environment stay ours: the child sees only what it was given.
TEST(Subprocess, TheChildInheritsNoDescriptorMaskOrEnvironmentOfOurs) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, &old);
  LaunchPlan plan = shell("[ -e /proc/$$/fd/" + std::to_string(leaked) +
                         " ] && echo fd; grep '^SigBlk' /proc/$$/status; echo \"env=$A$HOME\"");
  plan.env = std::vector<std::string>{"A=1"};
  plan.out = Stream::pipe;
  Subprocess child(plan);
  const std::string out = read_all(child.output());
  child.wait();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nenv=1\n");
}

TEST(Subprocess, AnOwnerThatLetsGoKillsAndReapsItsChild) {
  pid_t pid = -1;
  {
    LaunchPlan plan;
    plan.argv = {"sleep", "30"};
    plan.search_path = true;
    Subprocess child(plan);
    pid = child.pid();
    EXPECT_EQ(child.wait_for(50ms), std::nullopt);  // still running: no answer yet
    Subprocess moved = std::move(child);            // ownership moves, the child stays one
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_TRUE(reaped(pid));

  LaunchPlan ignores_term = shell("trap '' TERM; echo ready; sleep 30");
  ignores_term.out = Stream::pipe;
  Subprocess stubborn(ignores_term);
  char ready[6];
  ASSERT_EQ(::read(stubborn.output(), ready, sizeof ready), 6);  // the trap is set
  const int status = stubborn.terminate(SIGTERM, 200ms);  // ignored: killed after the grace
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(reaped(stubborn.pid()));
}

TEST(Subprocess, AProgramThatCannotStartIsRefusedWithItsErrno) {
  for (const bool search : {true, false}) {
    LaunchPlan plan;
    plan.argv = {"kovira-trevane-no-such-tool"};
    plan.search_path = search;
    try {
      Subprocess child(plan);
      ADD_FAILURE() << "started";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.step, SpawnError::Step::exec);
      EXPECT_EQ(e.code().value(), ENOENT);
    }
  }
  EXPECT_THROW(Subprocess(LaunchPlan{}), SpawnError);
}

}  // namespace
}  // namespace trevane::base
