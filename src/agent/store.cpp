#include "agent/store.hpp"

#include <sqlite3.h>

#include <chrono>

namespace trevane::agent {

namespace {

constexpr const char* CREATE_TABLE = R"(CREATE TABLE IF NOT EXISTS photos (
  src TEXT PRIMARY KEY,
  size INTEGER,
  status TEXT NOT NULL DEFAULT 'pending',
  out TEXT,
  photo_id INTEGER,
  attempts INTEGER DEFAULT 0,
  next_try REAL DEFAULT 0,
  error TEXT,
  crop_rect TEXT,
  sharpness REAL,
  horizon REAL,
  updated REAL
))";

// Databases of older versions lack these; adding one that exists fails and is ignored.
constexpr const char* LATE_COLUMNS[] = {
    "ALTER TABLE photos ADD COLUMN crop_rect TEXT",
    "ALTER TABLE photos ADD COLUMN sharpness REAL",
    "ALTER TABLE photos ADD COLUMN horizon REAL",
};

// Claiming asks for one status in name order every 0.3 s; this index answers that from the
// index alone, however large the table grows. It changes no column.
constexpr const char* CLAIM_INDEX =
    "CREATE INDEX IF NOT EXISTS photos_status_src ON photos(status, src)";

// Names the file: the photographer (or whoever reads the log) must know which database refused.
// A full disk is said in plain words, as the export's own writes say it.
StoreError failure(sqlite3* db, const std::string& reason) {
  const char* file = sqlite3_db_filename(db, "main");
  const std::string where = file && *file ? std::string(" ") + file : std::string();
  const bool full = (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL;
  return StoreError("Base de session" + where + " : " +
                    (full ? "écriture impossible (disque plein)" : reason));
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK)
      throw failure(db, sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(const std::vector<SqlValue>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const int idx = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::nullptr_t>(args[i]))
        rc = sqlite3_bind_null(stmt_, idx);
      else if (auto* n = std::get_if<std::int64_t>(&args[i]))
        rc = sqlite3_bind_int64(stmt_, idx, *n);
      else if (auto* d = std::get_if<double>(&args[i]))
        rc = sqlite3_bind_double(stmt_, idx, *d);
      else {
        const auto& s = std::get<std::string>(args[i]);
        rc = sqlite3_bind_text(stmt_, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) fail();
    }
  }

  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail();
  }

  SqlRow row() const {
    SqlRow r;
    const int n = sqlite3_column_count(stmt_);
    r.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
          r.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
          break;
        case SQLITE_FLOAT:
          r.emplace_back(sqlite3_column_double(stmt_, i));
          break;
        case SQLITE_NULL:
          r.emplace_back(nullptr);
          break;
        default: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
          r.emplace_back(
              std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
        }
      }
    }
    return r;
  }

 private:
  [[noreturn]] void fail() { throw failure(db_, sqlite3_errmsg(db_)); }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql, bool ignore_errors = false) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string msg = err ? err : "erreur inconnue";
    sqlite3_free(err);
    if (!ignore_errors) throw failure(db, msg);
  }
}

}  // namespace

Store::Store(const std::filesystem::path& path, OpenMode mode) : path_(path) {
  std::error_code ec;
  const bool empty_file = mode == OpenMode::create && std::filesystem::is_regular_file(path, ec) &&
                          std::filesystem::file_size(path, ec) == 0 && !ec;
  const int flags = SQLITE_OPEN_FULLMUTEX |
                    (mode == OpenMode::read_only  ? SQLITE_OPEN_READONLY
                     : mode == OpenMode::existing ? SQLITE_OPEN_READWRITE
                                                  : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string msg = db_ ? sqlite3_errmsg(db_) : "mémoire insuffisante";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("Impossible d'ouvrir la base de session " + path.string() + " : " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  if (mode != OpenMode::create) return;
  try {
    exec(db_, "PRAGMA journal_mode=WAL");
    exec(db_, CREATE_TABLE);
    for (const char* sql : LATE_COLUMNS) exec(db_, sql, true);
    exec(db_, CLAIM_INDEX);
    // A write-ahead log beside the empty file may still bring rows back.
    if (empty_file) found_emptied_ = all("SELECT 1 FROM photos LIMIT 1").empty();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Store::~Store() {
  sqlite3_close(db_);
}

int Store::run(const std::string& sql, const std::vector<SqlValue>& args) {
  std::lock_guard guard(lock_);
  Statement st(db_, sql);
  st.bind(args);
  while (st.step()) {
  }
  return sqlite3_changes(db_);
}

std::vector<SqlRow> Store::all(const std::string& sql, const std::vector<SqlValue>& args) {
  std::lock_guard guard(lock_);
  Statement st(db_, sql);
  st.bind(args);
  std::vector<SqlRow> rows;
  while (st.step()) rows.push_back(st.row());
  return rows;
}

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
};

double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SqlValue nullable(const std::optional<double>& v) {
  if (v) return SqlValue(*v);
  return SqlValue(nullptr);
}

}  // namespace

const char* status_text(PhotoStatus status) {
  for (const auto& [s, text] : STATUS_TEXTS)
    if (s == status) return text;
  return "pending";
}

std::optional<PhotoStatus> parse_status(const std::string& text) {
  for (const auto& [s, t] : STATUS_TEXTS)
    if (text == t) return s;
  return std::nullopt;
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
  exec(db_, "BEGIN IMMEDIATE");
  try {
    const double now = now_epoch();
    for (const auto& [src, size] : files) {
      Statement st(db_, "INSERT OR IGNORE INTO photos (src, size, updated) VALUES (?, ?, ?)");
      st.bind({src, size, now});
      while (st.step()) {
      }
      added.push_back(sqlite3_changes(db_) > 0);
    }
    exec(db_, "COMMIT");
  } catch (...) {
    exec(db_, "ROLLBACK", true);
    throw;
  }
  return added;
}

std::vector<std::string> Store::sources_in(PhotoStatus status, std::int64_t limit,
                                           std::optional<double> due_by) {
  const auto rows =
      due_by ? all("SELECT src FROM photos WHERE status = ? AND next_try <= ? ORDER BY src "
                   "LIMIT ?",
                   {std::string(status_text(status)), *due_by, limit})
             : all("SELECT src FROM photos WHERE status = ? ORDER BY src LIMIT ?",
                   {std::string(status_text(status)), limit});
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(text_or(r[0]));
  return out;
}

std::vector<std::pair<std::string, std::optional<PhotoStatus>>> Store::sources_starting_with(
    const std::string& prefix) {
  std::vector<std::pair<std::string, std::optional<PhotoStatus>>> out;
  for (const auto& r : all("SELECT src, status FROM photos WHERE substr(CAST(src AS BLOB), 1, ?) = "
                           "CAST(? AS BLOB)",
                           {static_cast<std::int64_t>(prefix.size()), prefix}))
    out.emplace_back(text_or(r[0]), parse_status(text_or(r[1])));
  return out;
}

std::vector<std::string> Store::sources_without_photo_id() {
  std::vector<std::string> out;
  for (const auto& r : all("SELECT src FROM photos WHERE status IN ('pending', 'developed') AND "
                           "photo_id IS NULL"))
    out.push_back(text_or(r[0]));
  return out;
}

std::optional<Store::UploadRow> Store::upload_row(const std::string& src) {
  const auto rows = all("SELECT out, attempts FROM photos WHERE src = ?", {src});
  if (rows.empty()) return std::nullopt;
  return UploadRow{text_or(rows[0][0]), int_or(rows[0][1])};
}

std::vector<std::int64_t> Store::uploaded_photo_ids(std::int64_t limit) {
  std::vector<std::int64_t> out;
  for (const auto& r : all("SELECT photo_id FROM photos WHERE status = 'uploaded' AND photo_id "
                           "IS NOT NULL ORDER BY photo_id LIMIT ?",
                           {limit}))
    out.push_back(int_or(r[0]));
  return out;
}

void Store::skip_duplicate(const std::string& src) {
  run("UPDATE photos SET status = 'skipped_duplicate', updated = ? WHERE src = ?",
      {now_epoch(), src});
}

void Store::set_developed(const std::string& src, const Developed& d) {
  run("UPDATE photos SET status = ?, out = ?, crop_rect = ?, sharpness = ?, horizon = ?, "
      "updated = ? WHERE src = ?",
      {std::string(status_text(d.blurry ? PhotoStatus::flagged_blurry : PhotoStatus::developed)),
       d.out, d.crop_rect ? SqlValue(*d.crop_rect) : SqlValue(nullptr), nullable(d.sharpness),
       nullable(d.horizon), now_epoch(), src});
}

void Store::fail_develop(const std::string& src, const std::string& error) {
  run("UPDATE photos SET status = 'error_dev', error = ?, updated = ? WHERE src = ?",
      {error, now_epoch(), src});
}

void Store::delay_upload(const std::string& src, std::int64_t attempts, double next_try,
                         const std::string& error) {
  run("UPDATE photos SET attempts = ?, next_try = ?, error = ?, updated = ? WHERE src = ?",
      {attempts, next_try, error, now_epoch(), src});
}

void Store::fail_upload(const std::string& src, const std::string& error) {
  run("UPDATE photos SET status = 'error_upload', error = ?, updated = ? WHERE src = ?",
      {error, now_epoch(), src});
}

void Store::set_uploaded(const std::string& src, std::int64_t photo_id) {
  run("UPDATE photos SET status = 'uploaded', photo_id = ?, error = NULL, updated = ? "
      "WHERE src = ?",
      {photo_id, now_epoch(), src});
}

void Store::set_processed(std::int64_t photo_id) {
  run("UPDATE photos SET status = 'processed', updated = ? WHERE photo_id = ?",
      {now_epoch(), photo_id});
}

std::map<std::string, int> Store::counts() {
  std::map<std::string, int> out;
  for (const auto& row : all("SELECT status, COUNT(*) FROM photos GROUP BY status"))
    out[text_or(row[0])] = static_cast<int>(int_or(row[1]));
  return out;
}

bool Store::has_column(const std::string& name) {
  for (const auto& row : all("PRAGMA table_info(photos)"))
    if (row.size() > 1 && text_or(row[1]) == name) return true;
  return false;
}

std::string text_or(const SqlValue& v, const std::string& fallback) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return fallback;
}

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
