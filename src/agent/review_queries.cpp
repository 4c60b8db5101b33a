/*
 * Reads a folder's photos table for the review and puts selected rows back into the agent's queue.
 * The reading side turns SQL rows into a page of counts and items, sharing one status filter so
 * that totals, filter counts and list cover the same statuses. The changing side only rewrites
 * status and its dependent columns; the work itself is left to whoever picks the row up next.
 * Every UPDATE names the statuses it may leave, because the agent writes to the same table
 * meanwhile.
 */
#include "agent/review_queries.hpp"

#include <filesystem>

namespace trevane::agent {

namespace {

constexpr const char* IN_REVIEW =
    "status IN ('developed', 'uploaded', 'processed', 'flagged_blurry', 'error_dev', "
    "'error_upload')";

std::string file_name(const std::string& src) {
  return std::filesystem::path(src).filename().string();
}

// NULL and text both become an absent value, so a photo that was never measured stays distinct
// from one measured at 0.
std::optional<double> optional_real(const SqlValue& v) {
  if (std::holds_alternative<std::nullptr_t>(v) || std::holds_alternative<std::string>(v))
    return std::nullopt;
  return real_or(v);
}

// The third number of a stored "[left, top, width, height]".
std::optional<double> kept_width(const SqlValue& v) {
  const std::string text = text_or(v);
  std::vector<double> numbers;
  const char* p = text.c_str();
  while (*p) {
    char* end = nullptr;
    const double d = std::strtod(p, &end);
    // No number starts here (bracket, comma), so step one character; without this step the loop
    // would never advance. "[0.1, 0, 0.8, 1]" yields four numbers and a kept width of 0.8.
    if (end == p) {
      ++p;
      continue;
    }
    numbers.push_back(d);
    p = end;
  }
  if (numbers.size() != 4) return std::nullopt;
  return numbers[2];
}

// Counts UTF-8 characters by their lead byte, so the cut does not split an accented letter: "é"
// starts with 0xC3 and advances two bytes for one character.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t chars = 0, i = 0;
  while (i < s.size() && chars < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return s.substr(0, std::min(i, s.size()));
}

}  // namespace

ReviewPage review_page(Store& store, std::int64_t offset, std::int64_t limit) {
  // Databases written before levelling existed have no horizon column: nothing was levelled.
  const std::string horizon = store.has_column("horizon") ? "horizon" : "NULL";
  ReviewPage page;
  for (const auto& row :
       store.all(std::string("SELECT status, COUNT(*) FROM photos WHERE ") + IN_REVIEW +
                 " GROUP BY status")) {
    page.counts[text_or(row[0])] = int_or(row[1]);
    page.total += int_or(row[1]);
  }
  // Each SUM adds up 0/1 conditions, and COALESCE covers the NULL that SUM gives over no rows. A
  // horizon of -0.3 counts, 0.05 does not. The groups overlap: a levelled but uncropped photo is
  // in both horizon and plain.
  const auto sums = store.all(
      "SELECT COALESCE(SUM(crop_rect IS NOT NULL), 0), COALESCE(SUM(" + horizon +
      " IS NOT NULL AND ABS(" + horizon +
      ") > 0.05), 0), COALESCE(SUM(crop_rect IS NULL AND status NOT IN ('flagged_blurry', "
      "'error_dev', 'error_upload')), 0) FROM photos WHERE " +
      IN_REVIEW);
  // Uses find rather than operator[], which would add absent statuses to page.counts.
  auto count_of = [&](const char* status) {
    const auto it = page.counts.find(status);
    return it == page.counts.end() ? std::int64_t{0} : it->second;
  };
  page.fcounts.all = page.total;
  if (!sums.empty()) {
    page.fcounts.crop = int_or(sums[0][0]);
    page.fcounts.horizon = int_or(sums[0][1]);
    page.fcounts.plain = int_or(sums[0][2]);
  }
  page.fcounts.blur = count_of("flagged_blurry");
  page.fcounts.errors = count_of("error_dev") + count_of("error_upload");

  const auto rows = store.all(
      "SELECT src, status, crop_rect, error, " + horizon +
          ", sharpness FROM photos WHERE " + IN_REVIEW +
          " ORDER BY CASE WHEN status LIKE 'error%' THEN 0 WHEN status = 'flagged_blurry' "
          "THEN 1 ELSE 2 END, updated DESC LIMIT ? OFFSET ?",
      {limit, offset});
  for (const auto& row : rows) {
    ReviewItem item;
    item.name = file_name(text_or(row[0]));
    item.status = text_or(row[1]);
    item.keep = kept_width(row[2]);
    item.blurry = item.status == "flagged_blurry";
    item.failed = item.status == "error_dev" || item.status == "error_upload";
    if (item.status.rfind("error", 0) == 0) item.error = first_chars(text_or(row[3]), 160);
    item.horizon = optional_real(row[4]);
    item.sharpness = optional_real(row[5]);
    page.items.push_back(std::move(item));
  }
  return page;
}

// Names are compared here because the table stores full paths. Photos of any status can match.
std::optional<ReviewRow> review_row(Store& store, const std::string& name) {
  for (const auto& row : store.all("SELECT src, out, crop_rect FROM photos")) {
    const std::string src = text_or(row[0]);
    if (file_name(src) != name) continue;
    ReviewRow r{src, text_or(row[1]), std::nullopt};
    if (std::holds_alternative<std::string>(row[2])) r.crop_rect = text_or(row[2]);
    return r;
  }
  return std::nullopt;
}

// An upload failure whose out path is filled in only needs sending again; every other failure
// restarts from development. Clearing attempts and next_try drops the earlier retry state.
int retry_errors(Store& store) {
  return store.run(
      "UPDATE photos SET status = CASE WHEN status = 'error_upload' AND out IS NOT NULL AND "
      "out != '' THEN 'developed' ELSE 'pending' END, attempts = 0, next_try = 0, error = NULL "
      "WHERE status IN ('error_dev', 'error_upload')");
}

bool release_blurred(Store& store, const std::string& name, double now) {
  for (const auto& row : store.all("SELECT src FROM photos WHERE status = 'flagged_blurry'")) {
    const std::string src = text_or(row[0]);
    if (file_name(src) != name) continue;
    // Updates by full path, so a namesake in another folder is untouched. The status is tested
    // again since the agent may have changed the row after the SELECT; the result is then false.
    return store.run(
               "UPDATE photos SET status = 'developed', updated = ? WHERE src = ? AND status = "
               "'flagged_blurry'",
               {now, src}) > 0;
  }
  return false;
}

int release_all_blurred(Store& store, double now) {
  return store.run(
      "UPDATE photos SET status = 'developed', updated = ? WHERE status = 'flagged_blurry'", {now});
}

int reset_for_reprocess(Store& store) {
  return store.run(
      "UPDATE photos SET status = 'pending', out = NULL, crop_rect = NULL, error = NULL, "
      "attempts = 0, next_try = 0 WHERE status IN ('developed', 'error_dev')");
}

std::vector<std::string> sent_sources(Store& store) {
  std::vector<std::string> out;
  for (const auto& row :
       store.all("SELECT src FROM photos WHERE status IN ('uploaded', 'processed') ORDER BY rowid"))
    out.push_back(text_or(row[0]));
  return out;
}

// A source listed twice counts once, as its first update already moved it out of the sent
// statuses.
int resend(Store& store, const std::vector<std::string>& sources) {
  int changed = 0;
  for (const auto& src : sources)
    changed += store.run(
        "UPDATE photos SET status = 'pending', out = NULL, crop_rect = NULL, photo_id = NULL, "
        "error = NULL, attempts = 0, next_try = 0 WHERE src = ? AND status IN ('uploaded', "
        "'processed')",
        {src});
  return changed;
}

}  // namespace trevane::agent
