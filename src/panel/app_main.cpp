// trevane: the desktop application (server, page, window). Everything is in app_main.
#include <string>
#include <vector>

#include "agent/develop_worker.hpp"
#include "panel/app.hpp"

int main(int argc, char** argv) {
  // Before anything else: a worker prints no banner, sets up no signals and opens no keyring.
  if (trevane::agent::is_develop_worker(argc, argv)) return trevane::agent::develop_worker_main();
  return trevane::panel::app_main(std::vector<std::string>(argv + 1, argv + argc));
}
