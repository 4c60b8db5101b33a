// trevane-agent: the hot-folder agent in the foreground.
#include <string>
#include <vector>

#include "agent/command_line.hpp"

int main(int argc, char** argv) {
  return trevane::agent::agent_main(std::vector<std::string>(argv + 1, argv + argc));
}
