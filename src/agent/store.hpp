// The session database of one watched folder: the `photos` table is the single source of truth
// for every photo's state. One connection is shared by all of the agent's threads, so every
// statement runs under one lock and commits at once; readers elsewhere (the review) open their
// own connections beside it, which WAL and the busy timeout make safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace trevane::agent {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  // `create`: the agent's connection, which makes the file and its table when missing.
  // `existing`: a reader or editor beside it (the review), which never creates anything and
  // leaves the schema alone; a missing file is an error. `read_only` also refuses writes.
  enum class OpenMode { create, existing, read_only };

  explicit Store(const std::filesystem::path& path, OpenMode mode = OpenMode::create);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // One statement with bound parameters; returns the number of rows it changed.
  int run(const std::string& sql, const std::vector<SqlValue>& args = {});
  // One query with bound parameters; every result row.
  std::vector<SqlRow> all(const std::string& sql, const std::vector<SqlValue>& args = {});
  // Rows per status; statuses without rows are absent.
  std::map<std::string, int> counts();
  // Whether the photos table has this column (databases of older versions lack some).
  bool has_column(const std::string& name);

  const std::filesystem::path& path() const { return path_; }
  // The file was there but empty (0 bytes), so the state of every photo it once held is gone:
  // SQLite takes such a file for a new database without a word.
  bool found_emptied() const { return found_emptied_; }

 private:
  bool found_emptied_ = false;
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  std::mutex lock_;
};

// Typed access to a result cell: null gives the fallback.
std::string text_or(const SqlValue& v, const std::string& fallback = {});
std::int64_t int_or(const SqlValue& v, std::int64_t fallback = 0);
double real_or(const SqlValue& v, double fallback = 0.0);

}  // namespace trevane::agent
