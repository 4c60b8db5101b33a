// The store's own SQL machinery, shared by its files and by nothing else: a prepared statement
// with bound parameters, plain execution, and the failure that names the database file. Every
// statement the agent and the review run is written in the store's files, with these.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "agent/store.hpp"

namespace trevane::agent::sql {

// Names the file: the photographer (or whoever reads the log) must know which database refused.
// A full disk is said in plain words, as the export's own writes say it.
StoreError failure(sqlite3* db, const std::string& reason);

class Statement {
 public:
  Statement(sqlite3* db, const std::string& text);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(const std::vector<SqlValue>& args);
  // True while a row is available.
  bool step();
  SqlRow row() const;

 private:
  [[noreturn]] void fail() const;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// One statement run to its end; the number of rows it changed.
int run(sqlite3* db, const std::string& text, const std::vector<SqlValue>& args = {});
// Every result row of one query.
std::vector<SqlRow> all(sqlite3* db, const std::string& text,
                        const std::vector<SqlValue>& args = {});
void exec(sqlite3* db, const char* text);

// "?, ?, ?" for a list of statuses bound as their stored texts, so each transition names its
// statuses by type and the SQL never spells them.
std::string placeholders(std::size_t n);
std::vector<SqlValue> status_values(std::initializer_list<PhotoStatus> statuses);

// Brings the schema of an open connection to the latest version, each step once (the numbered
// steps live in store_schema.cpp).
void migrate(sqlite3* db);
int schema_version(sqlite3* db);
// The version migrate() brings a database to.
int latest_schema_version();

}  // namespace trevane::agent::sql
