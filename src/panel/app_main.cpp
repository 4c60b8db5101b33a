// trevane: the desktop application (server, page, window). Everything is in app_main.
#include <string>
#include <vector>

#include "agent/develop_worker.hpp"
#include "develop/huge_pages.hpp"
#include "develop/parallel.hpp"
#include "panel/app.hpp"
#include "scene/detectors.hpp"
#include "shell/environment.hpp"
#include "panel/page_decoding.hpp"

int main(int argc, char** argv) {
  trevane::develop::restart_with_huge_pages(argv);
  // Then, before anything else: a worker prints no banner, sets up no signals and opens no keyring.
  if (trevane::agent::is_develop_worker(argc, argv))
    return trevane::agent::develop_worker_main({}, trevane::panel::page_worker_jobs(),
                                               trevane::agent::is_page_worker(argc, argv));
  // The live preview develops one photo while the photographer waits: every core for it. The
  // agent's photos go to the worker processes above, which share the cores.
  trevane::develop::set_pixel_threads(trevane::develop::usable_cores());
  trevane::develop::map_photo_buffers();
  const auto config = trevane::shell::Config::from_environment();
  trevane::shell::set_process_config(config);
  trevane::scene::use_models_dir(config.models_dir);
  return trevane::panel::app_main(std::vector<std::string>(argv + 1, argv + argc), config);
}
