#include <iostream>

#include "report.hpp"

namespace trevane::evaluate {

int chart_report(const Args&) {
  std::cout << "chart: not measured yet\n";
  return 0;
}

}  // namespace trevane::evaluate
