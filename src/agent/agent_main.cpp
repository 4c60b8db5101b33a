// trevane-agent: the hot-folder agent in the foreground.
#include <string>
#include <vector>

#include "agent/command_line.hpp"
#include "agent/develop_worker.hpp"

int main(int argc, char** argv) {
  // Before anything else: a worker prints no banner and sets up no signals.
  if (trevane::agent::is_develop_worker(argc, argv)) return trevane::agent::develop_worker_main();
  return trevane::agent::agent_main(std::vector<std::string>(argv + 1, argv + argc));
}
