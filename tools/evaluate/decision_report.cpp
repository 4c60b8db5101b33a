#include <iostream>

#include "report.hpp"

namespace trevane::evaluate {

int decision_report(const Args&) {
  std::cout << "decision: not measured yet\n";
  return 0;
}

}  // namespace trevane::evaluate
