// main of the test programs that run agents in their own process: the agent starts its develop
// workers by running the current program again, which must then be a worker, not the tests.
#include <gtest/gtest.h>

#include "agent/develop_worker.hpp"
#include "scene/detectors.hpp"
#include "shell/environment.hpp"

int main(int argc, char** argv) {
  if (trevane::agent::is_develop_worker(argc, argv)) return trevane::agent::develop_worker_main();
  // The tests' models folder (a missing one turns detection off) comes from their environment.
  trevane::scene::use_models_dir(trevane::shell::Config::from_environment().models_dir);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
