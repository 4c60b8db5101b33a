// A develop worker whose decoder misbehaves on cue, for the agent's tests: a source whose name
// starts with "crash" leaves a half-written temporary file the way the atomic writer names it and
// dies of SIGSEGV, "abort" aborts, "hang" never answers (and ignores every signal but SIGKILL, as
// a decoder stuck in a loop would), "slow" takes two seconds more, "oomtwice" is killed with
// SIGKILL at every try and "oom" at its first try only (as the kernel's OOM killer would end a
// worker that other photos had grown); "greedy" asks for more memory than the worker's budget at
// every try and "greedyonce" at its first try only (a decoder fed a bomb); "denied" is read with
// the rights of an account other than the file's owner (the worker's file access as user nobody
// from then on: root reads every file); any other source is developed for real.
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/develop_worker.hpp"

namespace fs = std::filesystem;

// Blocks of 256 MiB up to a GiB past the budget, never touched: without a budget they cost
// address space only, and the photo is then developed as usual.
void eat_past_the_budget() {
  rlimit budget{};
  ::getrlimit(RLIMIT_DATA, &budget);
  const std::size_t block = std::size_t{256} << 20;
  const std::size_t goal = budget.rlim_cur == RLIM_INFINITY
                               ? std::size_t{4} << 30
                               : static_cast<std::size_t>(budget.rlim_cur) + (std::size_t{1} << 30);
  std::vector<std::unique_ptr<char[]>> held;
  for (std::size_t taken = 0; taken < goal; taken += block)
    held.emplace_back(new char[block]);  // NOLINT: uninitialised on purpose
}

bool first_time(const fs::path& src, const std::string& name) {
  // Remembered beside the source under a name the agent never takes for a photo.
  const fs::path tried = src.parent_path() / ("_" + name + ".tried");
  if (fs::exists(tried)) return false;
  std::ofstream(tried) << "tried once";
  return true;
}

int main(int argc, char** argv) {
  if (!trevane::agent::is_develop_worker(argc, argv)) return 2;
  return trevane::agent::develop_worker_main([](const fs::path& src, const fs::path& dest) {
    const std::string name = src.filename().string();
    if (name.rfind("crash", 0) == 0) {
      fs::create_directories(dest.parent_path());
      std::ofstream(dest.parent_path() / (".trevane-" + std::to_string(::getpid()) + "-0.tmp"))
          << "\xff\xd8 half a JPEG";
      std::signal(SIGSEGV, SIG_DFL);  // past any sanitizer's handler
      std::raise(SIGSEGV);
    }
    if (name.rfind("abort", 0) == 0) std::abort();
    if (name.rfind("oomtwice", 0) == 0) ::kill(::getpid(), SIGKILL);
    if (name.rfind("oom", 0) == 0) {
      // Remembered beside the source under a name the agent never takes for a photo.
      const fs::path tried = src.parent_path() / ("_" + name + ".killed");
      if (!fs::exists(tried)) {
        std::ofstream(tried) << "killed once";
        ::kill(::getpid(), SIGKILL);
      }
    }
    if (name.rfind("greedyonce", 0) == 0) {
      if (first_time(src, name)) eat_past_the_budget();
    } else if (name.rfind("greedy", 0) == 0) {
      eat_past_the_budget();
    }
    if (name.rfind("slow", 0) == 0) ::sleep(2);
    if (name.rfind("denied", 0) == 0) ::setfsuid(65534);
    if (name.rfind("hang", 0) == 0) {
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_IGN);
      for (;;) ::pause();
    }
  });
}
