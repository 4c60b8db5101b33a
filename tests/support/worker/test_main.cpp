// main of the test programs that run agents in their own process: the agent starts its develop
// workers by running the current program again, which must then be a worker, not the tests.
#include <gtest/gtest.h>

#include "agent/develop_worker.hpp"

int main(int argc, char** argv) {
  if (trevane::agent::is_develop_worker(argc, argv)) return trevane::agent::develop_worker_main();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
