// trevane-agent: the hot-folder agent in the foreground.
#include <string>
#include <vector>

#include "agent/command_line.hpp"
#include "agent/develop_worker.hpp"
#include "develop/huge_pages.hpp"
#include "scene/detectors.hpp"
#include "shell/environment.hpp"

int main(int argc, char** argv) {
  trevane::develop::restart_with_huge_pages(argv);
  // Then, before anything else: a worker prints no banner and sets up no signals.
  if (trevane::agent::is_develop_worker(argc, argv)) return trevane::agent::develop_worker_main();
  const auto config = trevane::shell::Config::from_environment();
  trevane::shell::set_process_config(config);
  trevane::scene::use_models_dir(config.models_dir);
  return trevane::agent::agent_main(std::vector<std::string>(argv + 1, argv + argc), config);
}
