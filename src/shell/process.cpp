// posix_spawn-based runner. Children start with a clean signal state (the server ignores
// SIGPIPE, which a child must not inherit), /dev/null for whatever they do not need, and none of
// our other descriptors, so a long-lived child never holds a socket or pipe of ours open.
#include "shell/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace trevane::shell {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxOutput = 1 << 20;
// How often a waiting call looks at its child; dialogs wait minutes, so this is no busy loop.
constexpr milliseconds kPollStep{10};
constexpr milliseconds kTerminateGrace{2000};

bool make_pipe(int fds[2]) {
#ifdef __APPLE__
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

// -1 for stdin_fd / stdout_fd means /dev/null. Returns the pid, or -1 when the tool cannot run.
pid_t spawn(const Argv& argv, int stdin_fd, int stdout_fd) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// True once the child has ended (and is reaped); its exit code, or -1 after a signal.
bool try_reap(pid_t pid, int& exit_code) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    exit_code = -1;  // ECHILD: nothing left to wait for
    return true;
  }
}

void kill_and_reap(pid_t pid, int sig) {
  ::kill(pid, sig);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// False when the deadline passed and the child had to be killed.
bool wait_until(pid_t pid, Clock::time_point deadline, int& exit_code) {
  while (!try_reap(pid, exit_code)) {
    const auto now = Clock::now();
    if (now >= deadline) {
      kill_and_reap(pid, SIGKILL);
      exit_code = -1;
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kPollStep, deadline - now));
  }
  return true;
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
  int fds[2] = {-1, -1};
  if (capture && !make_pipe(fds)) return result;
  const pid_t pid = spawn(argv, -1, capture ? fds[1] : -1);
  if (capture) ::close(fds[1]);
  if (pid < 0) {
    if (capture) ::close(fds[0]);
    return result;
  }
  result.started = true;
  const auto deadline = Clock::now() + timeout;
  bool open = capture;
  for (;;) {
    if (try_reap(pid, result.exit_code)) {
      // Whatever it wrote is in the pipe already; a grandchild that kept the pipe open must not
      // hold us, hence no wait here.
      while (open) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        open = read_available(fds[0], result.output, 0);
      }
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      kill_and_reap(pid, SIGKILL);
      result.timed_out = true;
      result.exit_code = -1;
      break;
    }
    const auto step = std::chrono::duration_cast<milliseconds>(
        std::min<Clock::duration>(kPollStep, deadline - now));
    if (open) {
      open = read_available(fds[0], result.output, static_cast<int>(step.count()) + 1);
    } else {
      std::this_thread::sleep_for(step);
    }
  }
  if (capture) ::close(fds[0]);
  return result;
}

void SystemRunner::spawn_detached(const Argv& argv, milliseconds timeout) {
  const pid_t pid = spawn(argv, -1, -1);
  if (pid < 0) return;
  const auto deadline = Clock::now() + timeout;
  auto reap = [pid, deadline] {
    int code = 0;
    wait_until(pid, deadline, code);
  };
  try {
    std::thread(reap).detach();
  } catch (...) {
    reap();  // no thread to spare: wait here rather than leave a zombie
  }
}

std::optional<ChildHandle> SystemRunner::start(const Argv& argv) {
  int fds[2] = {-1, -1};
  if (!make_pipe(fds)) return std::nullopt;
  const pid_t pid = spawn(argv, fds[0], -1);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return std::nullopt;
  }
  return ChildHandle{pid, fds[1]};
}

void SystemRunner::stop(const ChildHandle& child) {
  if (child.lifeline >= 0) ::close(child.lifeline);
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  int code = 0;
  wait_until(child.pid, Clock::now() + kTerminateGrace, code);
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
