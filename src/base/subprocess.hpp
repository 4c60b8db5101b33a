// One child process, owned: started with posix_spawn (never a bare fork: our programs are
// multithreaded, and a forked copy could inherit a lock another thread held), its standard
// streams on /dev/null, our own, or pipes whose other ends it holds, and killed and reaped when
// its owner lets it go, so no path leaves a zombie or a stray child behind. Every program that
// starts another (the develop workers, the desktop's tools) goes through here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace trevane::base {

// Where a child's standard stream goes.
enum class Stream {
  null,     // /dev/null
  pipe,     // a pipe whose other end the Subprocess holds
  inherit,  // this process's own descriptor
};

struct LaunchPlan {
  std::vector<std::string> argv;  // argv[0] is the program; no shell ever sees an argument
  bool search_path = false;       // argv[0] looked up in PATH when it holds no "/"
  // The child's whole environment; absent: this process's.
  std::optional<std::vector<std::string>> env;
  Stream in = Stream::null, out = Stream::null, err = Stream::null;
};

// A child that could not be started, with the errno of the step that failed.
class SpawnError : public std::system_error {
 public:
  enum class Step { pipe, exec };
  SpawnError(Step step, int err)
      : std::system_error(err, std::generic_category(), step == Step::pipe ? "pipe" : "spawn"),
        step(step) {}
  Step step;
};

class Subprocess {
 public:
  // Starts the child: an empty signal mask (ours blocks the stop signals, and a mask survives
  // exec), the default action for every signal we catch or ignore (the server ignores SIGPIPE),
  // and none of our descriptors but its three streams. Throws SpawnError when the pipes cannot
  // be made or the program cannot be started (its errno: ENOENT for a missing tool).
  explicit Subprocess(const LaunchPlan& plan);
  // A child still running is killed (SIGKILL) and reaped; the pipes are closed.
  ~Subprocess();
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  // Our ends of its pipes: the write end of its standard input, the read ends of its output and
  // error; -1 when not a pipe or closed.
  int input() const { return in_; }
  int output() const { return out_; }
  int error() const { return err_; }
  void close_input();

  // Its wait status (as waitpid gives it) once it has ended, reaped; absent while it runs.
  std::optional<int> try_wait();
  // Waits at most `limit`; absent when it still runs then.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  int wait();
  // Sends `sig` if it still runs, then waits for it to end.
  int kill(int sig);
  // Sends `sig`, waits `grace`, then kills it for good.
  int terminate(int sig, std::chrono::milliseconds grace);

 private:
  void close_all();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;  // once reaped
};

}  // namespace trevane::base
