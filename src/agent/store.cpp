#include "agent/store.hpp"

#include <sqlite3.h>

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
