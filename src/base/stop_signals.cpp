// The forwarding handler writes the signal's number into a pipe that every collector reads; a
// collector's own wake-up pipe ends it.
#include "base/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace trevane::base {

namespace {

int forward_pipe[2] = {-1, -1};

void forward_stop_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const auto written = ::write(forward_pipe[1], &byte, 1);
  errno = saved;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The next stop signal, or 0 once `wake` is written to.
int next_signal(int wake) {
  for (;;) {
    pollfd fds[2] = {{forward_pipe[0], POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[1].revents) return 0;
    char byte = 0;
    const ssize_t n = ::read(forward_pipe[0], &byte, 1);
    if (n == 1) return static_cast<unsigned char>(byte);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;
  }
}

}  // namespace

void block_stop_signals() {
  if (forward_pipe[0] < 0 && ::pipe2(forward_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction action {};
    action.sa_handler = forward_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void die_of_signal(int sig) {
  std::fflush(stdout);
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::raise(sig);
  std::_Exit(128 + sig);
}

StopSignals::StopSignals(std::function<void(int sig, int count)> on_signal)
    : on_signal_(std::move(on_signal)) {
  block_stop_signals();
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  collector_ = std::thread([this] {
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    int count = 0;
    while (const int sig = next_signal(wake_[0])) on_signal_(sig, ++count);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  });
}

StopSignals::~StopSignals() {
  [[maybe_unused]] const auto n = ::write(wake_[1], "x", 1);
  collector_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

}  // namespace trevane::base
