// The session database of one watched folder: the `photos` table is the single source of truth
// for every photo's state. One connection is shared by all of the agent's threads, so every
// statement runs under one lock and commits at once; readers elsewhere (the review) open their
// own connections beside it, which WAL and the busy timeout make safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace trevane::agent {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

// A photo's state. Each value is stored as its name ("pending", "error_dev", ...), exactly the
// texts older databases hold. The transitions, each made by one Store method:
//   (new stable file)               -> pending            add_detected
//   pending                         -> developed          set_developed (flagged_blurry when the
//                                                         subject is blurred)
//   pending                         -> error_dev          fail_develop
//   pending                         -> skipped_duplicate  skip_duplicate (a sibling source holds
//   developed                       -> skipped_duplicate  the photo, or the event already has it)
//   developed                       -> developed          delay_upload (a failed try, retried
//   later) developed                       -> error_upload       fail_upload developed -> uploaded
//   set_uploaded uploaded                        -> processed          set_processed
// The review (review_queries) moves photos back to "pending" or on to "uploaded" itself.
enum class PhotoStatus {
  pending,
  developed,
  uploaded,
  processed,
  skipped_duplicate,
  error_dev,
  error_upload,
  flagged_blurry,
};

const char* status_text(PhotoStatus status);
// Absent for a text no version of the agent writes.
std::optional<PhotoStatus> parse_status(const std::string& text);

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
  // True when the source was not known yet.
  bool add_detected(const std::string& src, std::int64_t size);
  // The same for the files of one scan, in one transaction: a reader sees all of them or none,
  // never a run's total counting up while they go in. Whether each was new, in order.
  std::vector<bool> add_detected(const std::vector<std::pair<std::string, std::int64_t>>& files);
  // Sources in `status` in name order, at most `limit`; with `due_by`, only those whose next try
  // is due by then (seconds since the epoch).
  std::vector<std::string> sources_in(PhotoStatus status, std::int64_t limit,
                                      std::optional<double> due_by = std::nullopt);
  // Sources whose path starts with `prefix` (bytes, not collation), with their status (absent
  // for a text no version writes).
  std::vector<std::pair<std::string, std::optional<PhotoStatus>>> sources_starting_with(
      const std::string& prefix);
  // Sources not yet on the event as far as this database knows: pending or developed, no id.
  std::vector<std::string> sources_without_photo_id();
  struct UploadRow {
    std::string out;
    std::int64_t attempts = 0;
  };
  std::optional<UploadRow> upload_row(const std::string& src);
  // Photo ids of uploaded rows, lowest first, at most `limit`.
  std::vector<std::int64_t> uploaded_photo_ids(std::int64_t limit);

  void skip_duplicate(const std::string& src);
  struct Developed {
    std::string out;
    std::optional<std::string> crop_rect;  // as its JSON text
    std::optional<double> sharpness, horizon;
    bool blurry = false;
  };
  void set_developed(const std::string& src, const Developed& d);
  void fail_develop(const std::string& src, const std::string& error);
  void delay_upload(const std::string& src, std::int64_t attempts, double next_try,
                    const std::string& error);
  void fail_upload(const std::string& src, const std::string& error);
  void set_uploaded(const std::string& src, std::int64_t photo_id);
  void set_processed(std::int64_t photo_id);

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
