// posix_spawn with the file actions and signal attributes every child of ours needs; waits by
// the child's pidfd where the kernel has them (no polling), in short steps elsewhere.
#include "base/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace trevane::base {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The signals our programs catch, ignore or block; a child starts with each at its default.
constexpr int kResetSignals[] = {SIGPIPE, SIGINT,  SIGQUIT, SIGTERM,
                                 SIGHUP,  SIGCHLD, SIGUSR1, SIGUSR2};

// Where a kernel has no pidfd, how often a wait looks at its child.
constexpr milliseconds kPollStep{10};

struct Pipe {
  int read = -1, write = -1;
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(SpawnError::Step::pipe, errno);
  return {fds[0], fds[1]};
}

// The child's descriptor `fd` (0, 1 or 2) as `how` says; `child_end` is its end of the pipe.
void connect(posix_spawn_file_actions_t& actions, int fd, Stream how, int child_end) {
  if (how == Stream::pipe) {
    posix_spawn_file_actions_adddup2(&actions, child_end, fd);
  } else if (how == Stream::null) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
}

pid_t spawn(const LaunchPlan& plan, const Pipe& in, const Pipe& out, const Pipe& err) {
  if (plan.argv.empty() || plan.argv[0].empty()) throw SpawnError(SpawnError::Step::exec, ENOENT);
  std::vector<char*> argv;
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (plan.env) {
    for (const auto& e : *plan.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  connect(actions, STDIN_FILENO, plan.in, in.read);
  connect(actions, STDOUT_FILENO, plan.out, out.write);
  connect(actions, STDERR_FILENO, plan.err, err.write);
  // Sockets, the session database, other children's pipes: nothing of ours stays open in it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kResetSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  char** env = plan.env ? envp.data() : environ;
  const int rc = plan.search_path ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env)
                                  : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw SpawnError(SpawnError::Step::exec, rc);
  return pid;
}

// Blocks until `pid` can be reaped or `limit` passes (absent: no limit).
void wait_ready(pid_t pid, std::optional<milliseconds> limit) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const auto end = limit ? Clock::now() + *limit : Clock::time_point::max();
    for (;;) {
      const auto left =
          limit ? std::chrono::duration_cast<milliseconds>(end - Clock::now()) : milliseconds(-1);
      const int n =
          ::poll(&p, 1, limit ? static_cast<int>(std::max<long long>(0, left.count())) : -1);
      if (n >= 0 || errno != EINTR) break;
    }
    ::close(pidfd);
    return;
  }
  // No pidfd: the caller looks again after a short step.
  std::this_thread::sleep_for(limit ? std::min(*limit, kPollStep) : kPollStep);
}

}  // namespace

Subprocess::Subprocess(const LaunchPlan& plan) {
  Pipe in, out, err;
  try {
    if (plan.in == Stream::pipe) in = make_pipe();
    if (plan.out == Stream::pipe) out = make_pipe();
    if (plan.err == Stream::pipe) err = make_pipe();
    pid_ = spawn(plan, in, out, err);
  } catch (...) {
    in.close_both();
    out.close_both();
    err.close_both();
    throw;
  }
  // The child's ends are its own now.
  if (in.read >= 0) ::close(in.read);
  if (out.write >= 0) ::close(out.write);
  if (err.write >= 0) ::close(err.write);
  in_ = in.write;
  out_ = out.read;
  err_ = err.read;
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !status_) kill(SIGKILL);
  close_all();
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) kill(SIGKILL);
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

void Subprocess::close_all() {
  close_input();
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  out_ = err_ = -1;
}

void Subprocess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<int> Subprocess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return -1;  // moved from: there is no child
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) return status_ = status;
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // ECHILD: reaped elsewhere; nothing is left to wait for, and its status is not known.
    return status_ = -1;
  }
}

std::optional<int> Subprocess::wait_for(milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (auto status = try_wait()) return status;
    const auto now = Clock::now();
    if (now >= end) return std::nullopt;
    wait_ready(pid_, std::chrono::duration_cast<milliseconds>(end - now) + milliseconds(1));
  }
}

int Subprocess::wait() {
  for (;;) {
    if (auto status = try_wait()) return *status;
    wait_ready(pid_, std::nullopt);
  }
}

int Subprocess::kill(int sig) {
  if (!try_wait()) ::kill(pid_, sig);
  return wait();
}

int Subprocess::terminate(int sig, milliseconds grace) {
  if (!try_wait()) ::kill(pid_, sig);
  if (auto status = wait_for(grace)) return *status;
  return kill(SIGKILL);
}

}  // namespace trevane::base
