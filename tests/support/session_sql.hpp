// Plain SQL on a session database, for tests only: fixtures written row by row the way some
// database in the field holds them (old schemas included), and columns read back that no store
// method exposes. A connection of its own beside the store's, as another program's would be.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/store.hpp"

namespace trevane::testing {

class SessionSql {
 public:
  explicit SessionSql(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("open");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~SessionSql() { sqlite3_close(db_); }
  SessionSql(const SessionSql&) = delete;
  SessionSql& operator=(const SessionSql&) = delete;

  // One statement (or several without parameters); the rows it changed.
  int run(const std::string& sql, const std::vector<agent::SqlValue>& args = {}) {
    if (args.empty()) {
      if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
      return sqlite3_changes(db_);
    }
    all(sql, args);
    return sqlite3_changes(db_);
  }

  std::vector<agent::SqlRow> all(const std::string& sql,
                                 const std::vector<agent::SqlValue>& args = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) fail(sql);
    for (std::size_t i = 0; i < args.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      if (auto* n = std::get_if<std::int64_t>(&args[i]))
        sqlite3_bind_int64(st, at, *n);
      else if (auto* d = std::get_if<double>(&args[i]))
        sqlite3_bind_double(st, at, *d);
      else if (auto* s = std::get_if<std::string>(&args[i]))
        sqlite3_bind_text(st, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(st, at);
    }
    std::vector<agent::SqlRow> rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      agent::SqlRow row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st, c)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(st, c));
            break;
          case SQLITE_NULL:
            row.emplace_back(nullptr);
            break;
          default:
            row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(st, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) fail(sql);
    return rows;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " : " + sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
};

}  // namespace trevane::testing
