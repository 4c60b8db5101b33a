// What every report of trevane-evaluate shares: the photos to look at, where sheets go, and the
// table printer, so each report only measures.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace trevane::evaluate {

struct Args {
  std::vector<std::filesystem::path> photos;  // given on the command line, else the fixtures
  std::filesystem::path fixtures;             // ../shared/fixtures beside the repository
  std::filesystem::path sheets;               // empty: no contact sheets
  bool peers = true;                          // darktable-cli / rawtherapee-cli when installed
};

// Each report prints its own table to stdout and returns 0, or non-zero when it could not run.
// A report given no photo of its kind says so and returns 0.
int tone_report(const Args& args);      // median ratio, clipped / crushed %, neutral cast, key
int chart_report(const Args& args);     // ColorChecker patches against their reference, CIEDE2000
int decision_report(const Args& args);  // blur confusion table, rotations, crop sizes and margins

}  // namespace trevane::evaluate
