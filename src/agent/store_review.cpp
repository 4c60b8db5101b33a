// The review's side of the state machine: what it lists from a folder's database, and the
// actions that put photos back into the queue. The review opens its own Store beside a running
// agent; each action is one statement, so the agent sees either the old rows or the new ones at
// its next claim, never half, and each sets `updated` like every other transition.
#include <chrono>
#include <filesystem>

#include "agent/store.hpp"
#include "agent/store_sql.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"

namespace trevane::agent {

namespace {

// What the review lists: pending and skipped photos have nothing to show.
constexpr std::initializer_list<PhotoStatus> IN_REVIEW = {
    PhotoStatus::developed,      PhotoStatus::uploaded,           PhotoStatus::processed,
    PhotoStatus::flagged_blurry, PhotoStatus::error_dev,          PhotoStatus::error_upload,
    PhotoStatus::unconfirmed,    PhotoStatus::received_without_id};

using base::now_epoch;

SqlValue text(PhotoStatus status) {
  return SqlValue(std::string(status_text(status)));
}

std::string file_name(const std::string& src) {
  return std::filesystem::path(src).filename().string();
}

std::optional<double> optional_real(const SqlValue& v) {
  if (std::holds_alternative<std::nullptr_t>(v) || std::holds_alternative<std::string>(v))
    return std::nullopt;
  return real_or(v);
}

std::vector<SqlValue> joined(std::vector<SqlValue> a, const std::vector<SqlValue>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string IN_REVIEW_SQL = "status IN (" + sql::placeholders(IN_REVIEW.size()) + ")";

}  // namespace

ReviewPage Store::review_page(std::int64_t offset, std::int64_t limit) {
  const std::vector<SqlValue> in_review = sql::status_values(IN_REVIEW);
  ReviewPage page;
  for (const auto& row :
       all("SELECT status, COUNT(*) FROM photos WHERE " + IN_REVIEW_SQL + " GROUP BY status",
           in_review)) {
    if (const auto status = parse_status(text_or(row[0])))
      page.counts[*status] = static_cast<int>(int_or(row[1]));
    page.total += int_or(row[1]);
  }
  const auto sums =
      all("SELECT COALESCE(SUM(crop_w IS NOT NULL), 0), "
          "COALESCE(SUM(horizon IS NOT NULL AND ABS(horizon) > 0.05), 0), "
          "COALESCE(SUM(crop_w IS NULL AND status NOT IN (?, ?, ?)), 0) FROM photos WHERE " +
              IN_REVIEW_SQL,
          joined(sql::status_values({PhotoStatus::flagged_blurry, PhotoStatus::error_dev,
                                     PhotoStatus::error_upload}),
                 in_review));
  page.fcounts.all = page.total;
  if (!sums.empty()) {
    page.fcounts.crop = int_or(sums[0][0]);
    page.fcounts.horizon = int_or(sums[0][1]);
    page.fcounts.plain = int_or(sums[0][2]);
  }
  page.fcounts.blur = count_of(page.counts, PhotoStatus::flagged_blurry);
  page.fcounts.received = count_of(page.counts, PhotoStatus::received_without_id);
  page.fcounts.errors = count_of(page.counts, PhotoStatus::error_dev) +
                        count_of(page.counts, PhotoStatus::error_upload);

  const auto rows = all(
      "SELECT src, status, crop_w, error, horizon, sharpness FROM photos WHERE " + IN_REVIEW_SQL +
          " ORDER BY CASE WHEN status IN (?, ?) THEN 0 WHEN status = ? THEN 1 ELSE 2 END, "
          "updated DESC LIMIT ? OFFSET ?",
      joined(in_review, {text(PhotoStatus::error_dev), text(PhotoStatus::error_upload),
                         text(PhotoStatus::flagged_blurry), limit, offset}));
  for (const auto& row : rows) {
    const auto status = parse_status(text_or(row[1]));
    if (!status) continue;
    ReviewItem item;
    item.name = file_name(text_or(row[0]));
    item.status = *status;
    item.keep = optional_real(row[2]);
    item.blurry = *status == PhotoStatus::flagged_blurry;
    item.failed = *status == PhotoStatus::error_dev || *status == PhotoStatus::error_upload;
    item.received = *status == PhotoStatus::received_without_id;
    if (item.failed) item.error = base::cut_chars(text_or(row[3]), 160);
    item.horizon = optional_real(row[4]);
    item.sharpness = optional_real(row[5]);
    page.items.push_back(std::move(item));
  }
  return page;
}

std::optional<ReviewRow> Store::review_row(const std::string& name) {
  for (const auto& row : all("SELECT src, out, crop_x, crop_y, crop_w, crop_h FROM photos")) {
    const std::string src = text_or(row[0]);
    if (file_name(src) != name) continue;
    ReviewRow r{src, text_or(row[1]), std::nullopt};
    const auto x = optional_real(row[2]), y = optional_real(row[3]), w = optional_real(row[4]),
               h = optional_real(row[5]);
    if (x && y && w && h) r.crop = CropRect{*x, *y, *w, *h};
    return r;
  }
  return std::nullopt;
}

std::vector<std::string> Store::sent_sources() {
  std::vector<std::string> out;
  for (const auto& row : all("SELECT src FROM photos WHERE status IN (?, ?, ?) ORDER BY rowid",
                             sql::status_values({PhotoStatus::uploaded, PhotoStatus::processed,
                                                 PhotoStatus::received_without_id})))
    out.push_back(text_or(row[0]));
  return out;
}

// An upload given up on after a try whose answer never came may be on the event already: it goes
// back as unconfirmed, due when that try's wait was (its `next_try`), so the event is asked for it
// before it is sent again, exactly as after such a try during a run.
int Store::retry_errors() {
  return run(
      "UPDATE photos SET status = CASE WHEN status = ? AND out IS NOT NULL AND out != '' THEN "
      "(CASE WHEN last_try_unconfirmed THEN ? ELSE ? END) ELSE ? END, "
      "next_try = CASE WHEN status = ? AND last_try_unconfirmed THEN next_try ELSE 0 END, "
      "attempts = 0, error = NULL, last_try_unconfirmed = 0, updated = ? WHERE status IN (?, ?)",
      {text(PhotoStatus::error_upload), text(PhotoStatus::unconfirmed),
       text(PhotoStatus::developed), text(PhotoStatus::pending), text(PhotoStatus::error_upload),
       now_epoch(), text(PhotoStatus::error_dev), text(PhotoStatus::error_upload)});
}

bool Store::release_blurred(const std::string& name) {
  for (const auto& row :
       all("SELECT src FROM photos WHERE status = ?", {text(PhotoStatus::flagged_blurry)})) {
    const std::string src = text_or(row[0]);
    if (file_name(src) != name) continue;
    return run("UPDATE photos SET status = ?, updated = ? WHERE src = ? AND status = ?",
               {text(PhotoStatus::developed), now_epoch(), src,
                text(PhotoStatus::flagged_blurry)}) > 0;
  }
  return false;
}

int Store::release_all_blurred() {
  return run("UPDATE photos SET status = ?, updated = ? WHERE status = ?",
             {text(PhotoStatus::developed), now_epoch(), text(PhotoStatus::flagged_blurry)});
}

int Store::reset_for_reprocess() {
  // A blurred photo whose developed file was removed could never be released (its upload would
  // find nothing to send): it is developed again like the others.
  int gone = 0;
  for (const auto& row :
       all("SELECT src, out FROM photos WHERE status = ?", {text(PhotoStatus::flagged_blurry)})) {
    std::error_code ec;
    const std::string out = text_or(row[1]);
    if (out.empty() || !std::filesystem::is_regular_file(out, ec))
      gone +=
          run("UPDATE photos SET status = ?, out = NULL, crop_x = NULL, crop_y = NULL, "
              "crop_w = NULL, crop_h = NULL, error = NULL, attempts = 0, next_try = 0, "
              "updated = ? WHERE src = ? AND status = ?",
              {text(PhotoStatus::pending), now_epoch(), text_or(row[0]),
               text(PhotoStatus::flagged_blurry)});
  }
  return gone +
         run("UPDATE photos SET status = ?, out = NULL, crop_x = NULL, crop_y = NULL, crop_w = "
             "NULL, "
             "crop_h = NULL, error = NULL, attempts = 0, next_try = 0, updated = ? WHERE status IN "
             "(?, ?)",
             {text(PhotoStatus::pending), now_epoch(), text(PhotoStatus::developed),
              text(PhotoStatus::error_dev)});
}

int Store::resend(const std::vector<std::string>& sources) {
  int changed = 0;
  const double now = now_epoch();
  for (const auto& src : sources)
    changed += run(
        "UPDATE photos SET status = ?, out = NULL, crop_x = NULL, crop_y = NULL, crop_w = NULL, "
        "crop_h = NULL, photo_id = NULL, error = NULL, attempts = 0, next_try = 0, updated = ? "
        "WHERE src = ? AND status IN (?, ?, ?)",
        {text(PhotoStatus::pending), now, src, text(PhotoStatus::uploaded),
         text(PhotoStatus::processed), text(PhotoStatus::received_without_id)});
  return changed;
}

}  // namespace trevane::agent
