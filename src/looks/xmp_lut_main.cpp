// trevane-xmp-lut: bakes a Lightroom preset into a .cube LUT.
#include <iostream>
#include <string>
#include <vector>

#include "looks/command_lines.hpp"

int main(int argc, char** argv) {
  return trevane::looks::xmp_lut_main(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                      std::cerr);
}
