// main of the panel's test program: the agent and the page's decoding both start their workers
// by running the current program again, which must then be a worker serving the page's jobs as
// the application's does, not the tests.
#include <gtest/gtest.h>

#include "agent/develop_worker.hpp"
#include "panel/page_decoding.hpp"

int main(int argc, char** argv) {
  if (trevane::agent::is_develop_worker(argc, argv))
    return trevane::agent::develop_worker_main({}, trevane::panel::page_worker_jobs(),
                                               trevane::agent::is_page_worker(argc, argv));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
