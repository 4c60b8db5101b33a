// The desktop's tools run as base::Subprocess children: a clean signal state, /dev/null for
// whatever they do not need and none of our other descriptors, so a long-lived child never holds
// a socket or pipe of ours open.
#include "shell/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace trevane::shell {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxOutput = 1 << 20;
// How long a waiting call reads before it looks at its child again.
constexpr milliseconds kPollStep{10};
constexpr milliseconds kTerminateGrace{2000};

// The tool started with `out` as its standard output; absent when it cannot run.
std::optional<base::Subprocess> start_tool(const Argv& argv, base::Stream in, base::Stream out) {
  base::LaunchPlan plan;
  plan.argv = argv;
  plan.search_path = true;
  plan.in = in;
  plan.out = out;
  try {
    return base::Subprocess(plan);
  } catch (const base::SpawnError&) {
    return std::nullopt;
  }
}

int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads what is available right now; false at end of file or on error.
bool read_available(int fd, std::string& out, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, wait_ms);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return n == 0;
  char buf[4096];
  const ssize_t got = ::read(fd, buf, sizeof buf);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  const size_t room = kMaxOutput - std::min(kMaxOutput, out.size());
  out.append(buf, std::min(room, static_cast<size_t>(got)));
  return true;
}

}  // namespace

RunResult SystemRunner::run(const Argv& argv, milliseconds timeout, bool capture) {
  RunResult result;
  auto child =
      start_tool(argv, base::Stream::null, capture ? base::Stream::pipe : base::Stream::null);
  if (!child) return result;
  result.started = true;
  const auto deadline = Clock::now() + timeout;
  bool open = capture;
  for (;;) {
    if (const auto status = child->try_wait()) {
      result.exit_code = exit_code_of(*status);
      // Whatever it wrote is in the pipe already; a grandchild that kept the pipe open must not
      // hold us, hence no wait here.
      while (open) {
        pollfd p{child->output(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        open = read_available(child->output(), result.output, 0);
      }
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      child->kill(SIGKILL);
      result.timed_out = true;
      result.exit_code = -1;
      break;
    }
    const auto step = std::chrono::duration_cast<milliseconds>(
        std::min<Clock::duration>(kPollStep, deadline - now));
    if (open) {
      open = read_available(child->output(), result.output, static_cast<int>(step.count()) + 1);
    } else {
      child->wait_for(step + milliseconds(1));
    }
  }
  return result;
}

void SystemRunner::spawn_detached(const Argv& argv, milliseconds timeout) {
  auto child = start_tool(argv, base::Stream::null, base::Stream::null);
  if (!child) return;
  // The child goes with the thread that waits for it: killed at the deadline, reaped either way.
  auto reap = [timeout](base::Subprocess& c) { c.wait_for(timeout); };
  try {
    std::thread([reap, c = std::move(*child)]() mutable { reap(c); }).detach();
  } catch (...) {
    reap(*child);  // no thread to spare: wait here rather than leave a zombie
  }
}

std::optional<ChildHandle> SystemRunner::start(const Argv& argv) {
  auto child = start_tool(argv, base::Stream::pipe, base::Stream::null);
  if (!child) return std::nullopt;
  const int pid = child->pid();
  return ChildHandle{pid, std::make_shared<base::Subprocess>(std::move(*child))};
}

void SystemRunner::stop(const ChildHandle& child) {
  if (!child.process) return;
  child.process->close_input();
  child.process->terminate(SIGTERM, kTerminateGrace);
}

bool find_in_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return false;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace trevane::shell
