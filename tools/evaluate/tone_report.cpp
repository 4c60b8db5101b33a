#include <iostream>

#include "report.hpp"

namespace trevane::evaluate {

int tone_report(const Args&) {
  std::cout << "tone: not measured yet\n";
  return 0;
}

}  // namespace trevane::evaluate
