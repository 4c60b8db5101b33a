// The one collector of the stop signals (SIGINT, SIGTERM) of our programs, so that stopping is
// an ordinary call on a thread of its own rather than work done inside a signal handler. Our
// threads block the signals (a thread inherits the mask of the one that starts it); the
// collecting thread alone leaves them open. Libraries may start threads of their own before
// `main` (the web engine's JavaScript heap thread), which we cannot mask, and the default action
// taken on one of them would end the process on the spot: a handler that only forwards the
// signal through a pipe makes every delivery reach the collector, whichever thread the kernel
// picks.
#pragma once

#include <functional>
#include <thread>

namespace trevane::base {

// Installs the forwarding handler and blocks the stop signals in the calling thread and in every
// thread it starts from now on. Called in `main` before the first thread of ours starts.
void block_stop_signals();

// Ends the process of `sig` itself, as a shell expects of an interrupted program.
[[noreturn]] void die_of_signal(int sig);

class StopSignals {
 public:
  // `on_signal` runs on the collecting thread for every stop signal, with its number and how
  // many have come so far (1 for the first).
  explicit StopSignals(std::function<void(int sig, int count)> on_signal);
  // Stops collecting; a signal that comes later waits, blocked, unheard.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::function<void(int, int)> on_signal_;
  int wake_[2] = {-1, -1};
  std::thread collector_;
};

}  // namespace trevane::base
