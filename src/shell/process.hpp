// Running the desktop's helper tools: no shell ever sees an argument, every wait has a time-out
// after which the child is killed, and every child is reaped (no zombies, even for players left
// running in the background). A tool that is missing reports "not started", which callers treat
// like any other failure.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/subprocess.hpp"

namespace trevane::shell {

using Argv = std::vector<std::string>;

struct RunResult {
  bool started = false;    // false when the tool could not be executed (e.g. not installed)
  bool timed_out = false;  // killed after the time-out
  int exit_code = -1;      // exit status when it ended normally, -1 otherwise
  std::string output;      // standard output, when captured (bounded to 1 MiB)

  bool succeeded() const { return started && !timed_out && exit_code == 0; }
};

// A long-lived child (the sleep inhibitor). Its standard input is a pipe whose only write end we
// hold (the process's input), so a tool that waits on it ends with this process however the
// process ends. The last copy of the handle to go kills and reaps the child.
struct ChildHandle {
  int pid = -1;
  std::shared_ptr<base::Subprocess> process;  // absent in test doubles
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs to completion or until `timeout`, when the child is killed. Standard error is
  // discarded; standard output is captured when asked, discarded otherwise.
  virtual RunResult run(const Argv& argv, std::chrono::milliseconds timeout, bool capture) = 0;
  // Starts and returns at once; the child is reaped in the background and killed if it is still
  // running after `timeout`.
  virtual void spawn_detached(const Argv& argv, std::chrono::milliseconds timeout) = 0;
  virtual std::optional<ChildHandle> start(const Argv& argv) = 0;
  // Closes the lifeline, sends SIGTERM, and reaps (SIGKILL if it lingers).
  virtual void stop(const ChildHandle& child) = 0;
};

// The real thing, with base::Subprocess.
class SystemRunner : public ProcessRunner {
 public:
  RunResult run(const Argv& argv, std::chrono::milliseconds timeout, bool capture) override;
  void spawn_detached(const Argv& argv, std::chrono::milliseconds timeout) override;
  std::optional<ChildHandle> start(const Argv& argv) override;
  void stop(const ChildHandle& child) override;
};

// Whether `name` is an executable file in a folder of PATH.
bool find_in_path(const std::string& name);

}  // namespace trevane::shell
