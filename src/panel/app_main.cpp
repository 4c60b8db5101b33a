// trevane: the desktop application (server, page, window). Everything is in app_main.
#include <string>
#include <vector>

#include "panel/app.hpp"

int main(int argc, char** argv) {
  return trevane::panel::app_main(std::vector<std::string>(argv + 1, argv + argc));
}
