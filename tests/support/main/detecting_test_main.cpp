// main of the test programs that detect scenes in process without running agents: their models
// folder comes from their environment (a missing one turns detection off), as a program's does.
#include <gtest/gtest.h>

#include "scene/detectors.hpp"
#include "shell/environment.hpp"

int main(int argc, char** argv) {
  trevane::scene::use_models_dir(trevane::shell::Config::from_environment().models_dir);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
