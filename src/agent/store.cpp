// The store's connection and the agent's side of the state machine: detection, the reads the
// loop claims work with, and the transitions of the develop, upload and analysis stages. Every
// statement holds the store lock for its whole length, so each is atomic with respect to the
// agent's other threads, and commits at once.
#include "agent/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <thread>

#include "agent/store_sql.hpp"
#include "base/clock.hpp"

namespace trevane::agent {

namespace {

constexpr std::pair<PhotoStatus, const char*> STATUS_TEXTS[] = {
    {PhotoStatus::pending, "pending"},
    {PhotoStatus::developed, "developed"},
    {PhotoStatus::uploaded, "uploaded"},
    {PhotoStatus::processed, "processed"},
    {PhotoStatus::skipped_duplicate, "skipped_duplicate"},
    {PhotoStatus::error_dev, "error_dev"},
    {PhotoStatus::error_upload, "error_upload"},
    {PhotoStatus::flagged_blurry, "flagged_blurry"},
    {PhotoStatus::unconfirmed, "unconfirmed"},
    {PhotoStatus::received_without_id, "received_without_id"},
};

using base::now_epoch;

// NULL keeps "not measured" apart from a measured 0.0.
SqlValue nullable(const std::optional<double>& v) {
  if (v) return SqlValue(*v);
  return SqlValue(nullptr);
}

SqlValue text(PhotoStatus status) {
  return SqlValue(std::string(status_text(status)));
}

std::optional<double> optional_real(const SqlValue& v) {
  if (std::holds_alternative<std::nullptr_t>(v) || std::holds_alternative<std::string>(v))
    return std::nullopt;
  return real_or(v);
}

sqlite3* open_connection(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    const std::string msg = db ? sqlite3_errmsg(db) : "mémoire insuffisante";
    sqlite3_close(db);
    throw StoreError("Impossible d'ouvrir la base de session " + path.string() + " : " + msg);
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// A reader opened on a database an older version left (the review of a folder no run has
// touched since) migrates it first through a connection of its own that may write.
void migrate_beside(const std::filesystem::path& path) {
  sqlite3* db = open_connection(path, SQLITE_OPEN_READWRITE);
  try {
    sql::migrate(db);
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

// Switching to the write-ahead log needs the file to itself for a moment and, unlike other
// statements, does not wait through the busy handler: a review opening the same old database at
// that moment would fail the agent's start. Retried for as long as the busy timeout.
void use_write_ahead_log(sqlite3* db) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    if ((sqlite3_errcode(db) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > give_up)
      throw sql::failure(db, sqlite3_errmsg(db));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

const char* status_text(PhotoStatus status) {
  for (const auto& [s, t] : STATUS_TEXTS)
    if (s == status) return t;
  return "pending";
}

std::optional<PhotoStatus> parse_status(const std::string& t) {
  for (const auto& [s, st] : STATUS_TEXTS)
    if (t == st) return s;
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, PhotoStatus status) {
  return os << status_text(status);
}

bool is_terminal(PhotoStatus status) {
  switch (status) {
    case PhotoStatus::processed:
    case PhotoStatus::skipped_duplicate:
    case PhotoStatus::error_dev:
    case PhotoStatus::error_upload:
    case PhotoStatus::flagged_blurry:
    case PhotoStatus::received_without_id:
      return true;
    case PhotoStatus::pending:
    case PhotoStatus::developed:
    case PhotoStatus::uploaded:
    case PhotoStatus::unconfirmed:
      return false;
  }
  return false;
}

int count_of(const StatusCounts& counts, PhotoStatus status) {
  const auto it = counts.find(status);
  return it == counts.end() ? 0 : it->second;
}

Store::Store(const std::filesystem::path& path, OpenMode mode) : path_(path) {
  std::error_code ec;
  const bool empty_file = mode == OpenMode::create && std::filesystem::is_regular_file(path, ec) &&
                          std::filesystem::file_size(path, ec) == 0 && !ec;
  const int flags = mode == OpenMode::read_only  ? SQLITE_OPEN_READONLY
                    : mode == OpenMode::existing ? SQLITE_OPEN_READWRITE
                                                 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  db_ = open_connection(path, flags);
  try {
    if (mode == OpenMode::create) use_write_ahead_log(db_);
    if (sql::schema_version(db_) < sql::latest_schema_version()) {
      if (mode == OpenMode::read_only)
        migrate_beside(path);
      else
        sql::migrate(db_);
    }
    // A write-ahead log beside the empty file may still bring rows back.
    if (empty_file) found_emptied_ = all("SELECT 1 FROM photos LIMIT 1").empty();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      device_ = static_cast<std::uint64_t>(st.st_dev);
      inode_ = static_cast<std::uint64_t>(st.st_ino);
    }
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

bool Store::file_gone() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return errno == ENOENT;
  return static_cast<std::uint64_t>(st.st_dev) != device_ ||
         static_cast<std::uint64_t>(st.st_ino) != inode_;
}

// sqlite3_close refuses while statements are open; each Statement is local to run or all, so none
// remains by now.
Store::~Store() {
  sqlite3_close(db_);
}

int Store::run(const std::string& text, const std::vector<SqlValue>& args) {
  std::lock_guard guard(lock_);
  return sql::run(db_, text, args);
}

std::vector<SqlRow> Store::all(const std::string& text, const std::vector<SqlValue>& args) {
  std::lock_guard guard(lock_);
  return sql::all(db_, text, args);
}

int Store::schema_version() {
  std::lock_guard guard(lock_);
  return sql::schema_version(db_);
}

bool Store::add_detected(const std::string& src, std::int64_t size) {
  return add_detected({{src, size}}).front();
}

std::vector<bool> Store::add_detected(
    const std::vector<std::pair<std::string, std::int64_t>>& files) {
  std::vector<bool> added;
  added.reserve(files.size());
  if (files.empty()) return added;
  std::lock_guard guard(lock_);
  sql::exec(db_, "BEGIN IMMEDIATE");
  try {
    const double now = now_epoch();
    for (const auto& [src, size] : files)
      added.push_back(sql::run(db_,
                               "INSERT OR IGNORE INTO photos (src, size, status, updated) "
                               "VALUES (?, ?, ?, ?)",
                               {src, size, text(PhotoStatus::pending), now}) > 0);
    sql::exec(db_, "COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return added;
}

std::vector<std::string> Store::sources_in(PhotoStatus status, std::int64_t limit,
                                           std::optional<double> due_by) {
  const auto rows =
      due_by ? all("SELECT src FROM photos WHERE status = ? AND next_try <= ? ORDER BY src "
                   "LIMIT ?",
                   {text(status), *due_by, limit})
             : all("SELECT src FROM photos WHERE status = ? ORDER BY src LIMIT ?",
                   {text(status), limit});
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(text_or(r[0]));
  return out;
}

std::vector<std::pair<std::string, std::optional<PhotoStatus>>> Store::sources_starting_with(
    const std::string& prefix) {
  std::vector<std::pair<std::string, std::optional<PhotoStatus>>> out;
  // As a blob, substr counts bytes, matching prefix.size(); on text it would count characters. The
  // prefix "é/" is 3 bytes but 2 characters. Unlike LIKE, this also takes % and _ in a path
  // literally.
  for (const auto& r : all("SELECT src, status FROM photos WHERE substr(CAST(src AS BLOB), 1, ?) = "
                           "CAST(? AS BLOB)",
                           {static_cast<std::int64_t>(prefix.size()), prefix}))
    out.emplace_back(text_or(r[0]), parse_status(text_or(r[1])));
  return out;
}

std::vector<std::pair<std::string, std::optional<PhotoStatus>>> Store::sources_with_content(
    const std::string& hash) {
  std::vector<std::pair<std::string, std::optional<PhotoStatus>>> out;
  for (const auto& r :
       all("SELECT src, status FROM photos WHERE content_hash = ? ORDER BY rowid", {hash}))
    out.emplace_back(text_or(r[0]), parse_status(text_or(r[1])));
  return out;
}

void Store::record_content(const std::string& src, const std::string& hash) {
  run("UPDATE photos SET content_hash = ? WHERE src = ?", {hash, src});
}

std::vector<std::string> Store::sources_without_photo_id() {
  std::vector<std::string> out;
  for (const auto& r : all("SELECT src FROM photos WHERE status IN (?, ?) AND photo_id IS NULL",
                           {text(PhotoStatus::pending), text(PhotoStatus::developed)}))
    out.push_back(text_or(r[0]));
  return out;
}

std::optional<Store::UploadRow> Store::upload_row(const std::string& src) {
  const auto rows = all("SELECT out, attempts, status FROM photos WHERE src = ?", {src});
  if (rows.empty()) return std::nullopt;
  return UploadRow{text_or(rows[0][0]), int_or(rows[0][1]),
                   parse_status(text_or(rows[0][2])).value_or(PhotoStatus::developed)};
}

std::vector<std::int64_t> Store::uploaded_photo_ids(std::int64_t limit) {
  std::vector<std::int64_t> out;
  for (const auto& r : all("SELECT photo_id FROM photos WHERE status = ? AND photo_id IS NOT NULL "
                           "ORDER BY photo_id LIMIT ?",
                           {text(PhotoStatus::uploaded), limit}))
    out.push_back(int_or(r[0]));
  return out;
}

std::optional<PhotoRow> Store::photo(const std::string& src) {
  const auto rows = all(
      "SELECT status, out, photo_id, attempts, next_try, error, crop_x, crop_y, crop_w, crop_h, "
      "sharpness, horizon, updated FROM photos WHERE src = ?",
      {src});
  if (rows.empty()) return std::nullopt;
  const SqlRow& r = rows[0];
  PhotoRow p;
  p.src = src;
  p.status = parse_status(text_or(r[0]));
  p.out = text_or(r[1]);
  if (!std::holds_alternative<std::nullptr_t>(r[2])) p.photo_id = int_or(r[2]);
  p.attempts = int_or(r[3]);
  p.next_try = real_or(r[4]);
  if (std::holds_alternative<std::string>(r[5])) p.error = text_or(r[5]);
  const auto x = optional_real(r[6]), y = optional_real(r[7]), w = optional_real(r[8]),
             h = optional_real(r[9]);
  if (x && y && w && h) p.crop = CropRect{*x, *y, *w, *h};
  p.sharpness = optional_real(r[10]);
  p.horizon = optional_real(r[11]);
  p.updated = real_or(r[12]);
  return p;
}

StatusCounts Store::counts() {
  StatusCounts out;
  for (const auto& row : all("SELECT status, COUNT(*) FROM photos GROUP BY status"))
    if (const auto status = parse_status(text_or(row[0])))
      out[*status] = static_cast<int>(int_or(row[1]));
  return out;
}

void Store::skip_duplicate(const std::string& src) {
  run("UPDATE photos SET status = ?, updated = ? WHERE src = ?",
      {text(PhotoStatus::skipped_duplicate), now_epoch(), src});
}

void Store::set_developed(const std::string& src, const Developed& d) {
  auto part = [&](std::size_t i) { return d.crop ? SqlValue((*d.crop)[i]) : SqlValue(nullptr); };
  // Only over "pending": a photo the event was found to hold while it was being developed (the
  // check made once the service came back) stays skipped.
  run("UPDATE photos SET status = ?, out = ?, crop_x = ?, crop_y = ?, crop_w = ?, crop_h = ?, "
      "sharpness = ?, horizon = ?, updated = ? WHERE src = ? AND status = ?",
      {text(d.blurry ? PhotoStatus::flagged_blurry : PhotoStatus::developed), d.out, part(0),
       part(1), part(2), part(3), nullable(d.sharpness), nullable(d.horizon), now_epoch(), src,
       text(PhotoStatus::pending)});
}

void Store::fail_develop(const std::string& src, const std::string& error,
                         const std::optional<FileState>& tried) {
  run("UPDATE photos SET status = ?, error = ?, tried_size = ?, tried_mtime_ns = ?, updated = ? "
      "WHERE src = ?",
      {text(PhotoStatus::error_dev), error, tried ? SqlValue(tried->size) : SqlValue(nullptr),
       tried ? SqlValue(tried->mtime_ns) : SqlValue(nullptr), now_epoch(), src});
}

std::map<std::string, FileState> Store::failed_tries() {
  std::map<std::string, FileState> out;
  for (const auto& r : all("SELECT src, tried_size, tried_mtime_ns FROM photos WHERE status = ? "
                           "AND tried_size IS NOT NULL AND tried_mtime_ns IS NOT NULL",
                           {text(PhotoStatus::error_dev)}))
    out[text_or(r[0])] = FileState{int_or(r[1]), int_or(r[2])};
  return out;
}

void Store::retake_changed(const std::string& src) {
  run("UPDATE photos SET status = ?, error = NULL, tried_size = NULL, tried_mtime_ns = NULL, "
      "updated = ? WHERE src = ? AND status = ?",
      {text(PhotoStatus::pending), now_epoch(), src, text(PhotoStatus::error_dev)});
}

void Store::take_back_sibling(const std::string& src) {
  run("UPDATE photos SET status = ?, updated = ? WHERE src = ? AND status = ?",
      {text(PhotoStatus::pending), now_epoch(), src, text(PhotoStatus::skipped_duplicate)});
}

void Store::start_upload_try(const std::string& src, double ask_after) {
  run("UPDATE photos SET status = ?, next_try = ?, updated = ? WHERE src = ?",
      {text(PhotoStatus::unconfirmed), ask_after, now_epoch(), src});
}

void Store::delay_upload(const std::string& src, std::int64_t attempts, double next_try,
                         const std::string& error) {
  run("UPDATE photos SET status = ?, attempts = ?, next_try = ?, error = ?, updated = ? "
      "WHERE src = ?",
      {text(PhotoStatus::developed), attempts, next_try, error, now_epoch(), src});
}

void Store::delay_unconfirmed(const std::string& src, std::int64_t attempts, double next_try,
                              const std::string& error) {
  run("UPDATE photos SET status = ?, attempts = ?, next_try = ?, error = ?, updated = ? "
      "WHERE src = ?",
      {text(PhotoStatus::unconfirmed), attempts, next_try, error, now_epoch(), src});
}

void Store::set_received_without_id(const std::string& src) {
  run("UPDATE photos SET status = ?, error = NULL, updated = ? WHERE src = ?",
      {text(PhotoStatus::received_without_id), now_epoch(), src});
}

void Store::develop_again(const std::string& src, const std::string& reason) {
  run("UPDATE photos SET status = ?, error = ?, updated = ? WHERE src = ? AND status IN (?, ?)",
      {text(PhotoStatus::pending), reason, now_epoch(), src, text(PhotoStatus::developed),
       text(PhotoStatus::unconfirmed)});
}

void Store::fail_upload(const std::string& src, const std::string& error,
                        bool last_try_unconfirmed) {
  run("UPDATE photos SET status = ?, error = ?, last_try_unconfirmed = ?, updated = ? "
      "WHERE src = ?",
      {text(PhotoStatus::error_upload), error, std::int64_t{last_try_unconfirmed ? 1 : 0},
       now_epoch(), src});
}

void Store::set_uploaded(const std::string& src, std::int64_t photo_id) {
  run("UPDATE photos SET status = ?, photo_id = ?, error = NULL, updated = ? WHERE src = ?",
      {text(PhotoStatus::uploaded), photo_id, now_epoch(), src});
}

void Store::set_processed(std::int64_t photo_id) {
  run("UPDATE photos SET status = ?, updated = ? WHERE photo_id = ? AND status = ?",
      {text(PhotoStatus::processed), now_epoch(), photo_id, text(PhotoStatus::uploaded)});
}

std::string text_or(const SqlValue& v, const std::string& fallback) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return fallback;
}

// A real is cut towards zero: 2.9 gives 2. Text gives the fallback, even when it looks like a
// number.
std::int64_t int_or(const SqlValue& v, std::int64_t fallback) {
  if (auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  return fallback;
}

double real_or(const SqlValue& v, double fallback) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
  return fallback;
}

}  // namespace trevane::agent
