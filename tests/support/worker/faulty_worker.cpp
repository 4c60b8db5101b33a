// A develop worker whose decoder misbehaves on cue, for the agent's tests: a source whose name
// starts with "crash" leaves a half-written temporary file the way the atomic writer names it and
// dies of SIGSEGV, "abort" aborts, "hang" never answers (and ignores every signal but SIGKILL, as
// a decoder stuck in a loop would), "slow" takes two seconds more, "oomtwice" is killed with
// SIGKILL at every try and "oom" at its first try only (as the kernel's OOM killer would end a
// worker that other photos had grown), "denied" is read with the rights of an account other than
// the file's owner (the worker's file access as user nobody from then on: root reads every file);
// any other source is developed for real.
#include <signal.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/develop_worker.hpp"

namespace fs = std::filesystem;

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
    if (name.rfind("slow", 0) == 0) ::sleep(2);
    if (name.rfind("denied", 0) == 0) ::setfsuid(65534);
    if (name.rfind("hang", 0) == 0) {
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_IGN);
      for (;;) ::pause();
    }
  });
}
