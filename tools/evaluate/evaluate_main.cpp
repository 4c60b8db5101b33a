// trevane-evaluate [--tone] [--charts] [--decisions] [--sheets DIR] [--no-peers] [PHOTO...]
// Without a report named, runs all three; without photos, each report takes its fixtures.
#include <cstring>
#include <iostream>

#include "report.hpp"
#include "scene/detectors.hpp"
#include "shell/environment.hpp"

#ifndef TREVANE_FIXTURES_DIR
#define TREVANE_FIXTURES_DIR "../shared/fixtures"
#endif

int main(int argc, char** argv) {
  using namespace trevane::evaluate;
  trevane::scene::use_models_dir(trevane::shell::Config::from_environment().models_dir);
  Args args;
  args.fixtures = TREVANE_FIXTURES_DIR;
  bool tone = false, charts = false, decisions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tone") tone = true;
    else if (a == "--charts") charts = true;
    else if (a == "--decisions") decisions = true;
    else if (a == "--no-peers") args.peers = false;
    else if (a == "--sheets" && i + 1 < argc) args.sheets = argv[++i];
    else if (a == "--fixtures" && i + 1 < argc) args.fixtures = argv[++i];
    else if (a == "-h" || a == "--help") {
      std::cout << "Usage : trevane-evaluate [--tone] [--charts] [--decisions] [--sheets DOSSIER] "
                   "[--fixtures DOSSIER] [--no-peers] [PHOTO...]\n";
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "Option inconnue : " << a << "\n";
      return 2;
    } else args.photos.emplace_back(a);
  }
  if (!tone && !charts && !decisions) tone = charts = decisions = true;
  int rc = 0;
  if (tone) rc |= tone_report(args);
  if (charts) rc |= chart_report(args);
  if (decisions) rc |= decision_report(args);
  return rc;
}
