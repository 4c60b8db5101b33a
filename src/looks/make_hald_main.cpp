// trevane-hald: writes the identity HALD image and converts a graded one into a .cube LUT.
#include <iostream>
#include <string>
#include <vector>

#include "looks/command_lines.hpp"

int main(int argc, char** argv) {
  return trevane::looks::make_hald_main(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                        std::cerr);
}
