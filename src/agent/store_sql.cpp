// The prepared statement and the plain execution every store file uses: parameters are always
// bound, never written into the text, and every failure names the database it came from.
#include "agent/store_sql.hpp"

namespace trevane::agent::sql {

StoreError failure(sqlite3* db, const std::string& reason) {
  const char* file = sqlite3_db_filename(db, "main");
  const std::string where = file && *file ? std::string(" ") + file : std::string();
  const bool full = (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL;
  return StoreError("Base de session" + where + " : " +
                    (full ? "écriture impossible (disque plein)" : reason));
}

Statement::Statement(sqlite3* db, const std::string& text) : db_(db) {
  if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &stmt_, nullptr) !=
      SQLITE_OK)
    throw failure(db, sqlite3_errmsg(db));
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::bind(const std::vector<SqlValue>& args) {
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

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail();
}

SqlRow Statement::row() const {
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

void Statement::fail() const {
  throw failure(db_, sqlite3_errmsg(db_));
}

int run(sqlite3* db, const std::string& text, const std::vector<SqlValue>& args) {
  Statement st(db, text);
  st.bind(args);
  while (st.step()) {
  }
  return sqlite3_changes(db);
}

std::vector<SqlRow> all(sqlite3* db, const std::string& text, const std::vector<SqlValue>& args) {
  Statement st(db, text);
  st.bind(args);
  std::vector<SqlRow> rows;
  while (st.step()) rows.push_back(st.row());
  return rows;
}

void exec(sqlite3* db, const char* text) {
  char* err = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string msg = err ? err : "erreur inconnue";
    sqlite3_free(err);
    throw failure(db, msg);
  }
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

std::vector<SqlValue> status_values(std::initializer_list<PhotoStatus> statuses) {
  std::vector<SqlValue> out;
  for (const PhotoStatus s : statuses) out.emplace_back(std::string(status_text(s)));
  return out;
}

}  // namespace trevane::agent::sql
