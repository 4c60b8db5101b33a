// What the review reads from and changes in a folder's session database, beside a running agent
// that writes the same file through its own connection. Each function is one statement (or one
// read), so the agent sees either the old rows or the new ones at its next claim, never half.
//
// Statuses listed by the review: developed, uploaded, processed, flagged_blurry, error_dev and
// error_upload (pending and skipped_duplicate photos have nothing to show). The transitions made
// here put photos back into the queue:
//   error_upload with a developed file -> developed   (retry: upload again)
//   error_dev, error_upload otherwise  -> pending     (retry: develop again)
//   flagged_blurry                     -> developed   (release: send it anyway)
//   developed, error_dev               -> pending     (reprocess with the current settings)
//   uploaded, processed                -> pending     (reprocess: deleted from the event)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/store.hpp"

namespace trevane::agent {

struct ReviewItem {
  std::string name;
  std::string status;
  std::optional<double> keep;  // kept width fraction of the frame
  bool blurry = false;
  bool failed = false;
  std::optional<std::string> error;  // failures only: the first 160 characters
  std::optional<double> horizon;
  std::optional<double> sharpness;
};

struct ReviewFilterCounts {
  std::int64_t all = 0, crop = 0, horizon = 0, blur = 0, errors = 0, plain = 0;
};

struct ReviewPage {
  std::int64_t total = 0;
  std::map<std::string, std::int64_t> counts;
  ReviewFilterCounts fcounts;
  std::vector<ReviewItem> items;
};

// Failures first, then blurred photos, then the rest; most recently updated first in each.
ReviewPage review_page(Store& store, std::int64_t offset, std::int64_t limit);

struct ReviewRow {
  std::string src;
  std::string out;
  std::optional<std::string> crop_rect;  // JSON text as stored
};
// The first row whose source file name is `name`.
std::optional<ReviewRow> review_row(Store& store, const std::string& name);

// Failed photos back into the queue; returns how many.
int retry_errors(Store& store);
// One blurred photo of that file name released for upload; false when there is none.
bool release_blurred(Store& store, const std::string& name, double now);
int release_all_blurred(Store& store, double now);

// Developed and failed-development photos back to pending, their results forgotten.
int reset_for_reprocess(Store& store);
// Sources of the photos already sent (uploaded or processed).
std::vector<std::string> sent_sources(Store& store);
// Those sources back to pending, as never sent (their photo id forgotten).
int resend(Store& store, const std::vector<std::string>& sources);

}  // namespace trevane::agent
