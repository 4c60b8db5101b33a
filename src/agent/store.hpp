// The session database of one watched folder: the `photos` table is the single source of truth
// for every photo's state, and this class is its only writer. Every change of a photo's state is
// one method named for it (the agent's stages and the review's actions alike), each writes
// `updated`, and no SQL is written anywhere else. One connection is shared by all of the agent's
// threads, so every statement runs under one lock and commits at once; the review opens its own
// stores beside it, which WAL and the busy timeout make safe.
//
// The schema carries its version in `PRAGMA user_version`; opening a database of an older
// version migrates it, each numbered step once (store_schema.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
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
//   (new stable file)                -> pending            add_detected
//   pending                          -> developed          set_developed (flagged_blurry when
//                                                          the subject is blurred)
//   pending                          -> error_dev          fail_develop
//   error_dev                        -> pending            retake_changed (the file changed
//                                                          since the failed try)
//   pending, developed               -> skipped_duplicate  skip_duplicate (a sibling source or one
//                                                          of the same content holds the photo,
//                                                          or the event already has it)
//   developed, unconfirmed           -> unconfirmed        start_upload_try (written before the
//                                                          photo leaves: until its answer comes,
//                                                          the service may or may not hold it)
//   unconfirmed                      -> developed          delay_upload (the try was refused or
//                                                          never reached the service; due later)
//   unconfirmed                      -> unconfirmed        delay_unconfirmed (no usable answer:
//                                                          the event is asked before a new try)
//   unconfirmed                      -> received_without_id  set_received_without_id (the event
//                                                          holds it: sent once, never again)
//   developed, unconfirmed           -> error_upload       fail_upload
//   skipped_duplicate                -> pending            take_back_sibling (the sibling it
//                                                          gave way to failed to develop)
//   developed, unconfirmed           -> pending            develop_again (its developed file was
//                                                          found empty or cut short before its
//                                                          upload)
//   unconfirmed                      -> uploaded           set_uploaded
//   uploaded                         -> processed          set_processed
// and the review's, which put photos back into the queue:
//   error_upload with a developed file -> developed        retry_errors (upload again)
//   error_dev, error_upload otherwise  -> pending          retry_errors (develop again)
//   flagged_blurry                     -> developed        release_blurred, release_all_blurred
//   developed, error_dev,
//   flagged_blurry without its file    -> pending          reset_for_reprocess
//   uploaded, processed,
//   received_without_id                -> pending          resend (deleted from the event)
enum class PhotoStatus {
  pending,
  developed,
  uploaded,
  processed,
  skipped_duplicate,
  error_dev,
  error_upload,
  flagged_blurry,
  // An upload try whose answer never came (or could not be read): the photo may be on the event.
  // `next_try` is when the event may be asked for it: late enough for a slow service to have
  // stored what it received.
  unconfirmed,
  // On the event, found there after an unconfirmed try, but without the photo id the answer
  // would have carried: its analysis cannot be started from here.
  received_without_id,
};

const char* status_text(PhotoStatus status);
// Absent for a text no version of the agent writes.
std::optional<PhotoStatus> parse_status(const std::string& text);
std::ostream& operator<<(std::ostream& os, PhotoStatus status);
// Nothing more happens to a photo in this state without a user action.
bool is_terminal(PhotoStatus status);

// Rows per status; statuses without rows are absent.
using StatusCounts = std::map<PhotoStatus, int>;
int count_of(const StatusCounts& counts, PhotoStatus status);

// The frame kept at development: left, top, width, height as fractions of the frame, origin at
// the top-left corner.
using CropRect = std::array<double, 4>;

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A source file's size and modification time, as one read of it saw them.
struct FileState {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

// One photo's row, as the store holds it.
struct PhotoRow {
  std::string src;
  std::optional<PhotoStatus> status;  // absent for a text no version writes
  std::string out;                    // empty until developed
  std::optional<std::int64_t> photo_id;
  std::int64_t attempts = 0;
  double next_try = 0;
  std::optional<std::string> error;
  std::optional<CropRect> crop;
  std::optional<double> sharpness, horizon;
  double updated = 0;
};

struct ReviewItem {
  std::string name;
  PhotoStatus status = PhotoStatus::developed;
  std::optional<double> keep;  // kept width fraction of the frame
  bool blurry = false;
  bool failed = false;
  bool received = false;  // on the event without its id: its analysis is started elsewhere
  std::optional<std::string> error;  // failures only: the first 160 characters
  std::optional<double> horizon;
  std::optional<double> sharpness;
};

struct ReviewFilterCounts {
  std::int64_t all = 0, crop = 0, horizon = 0, blur = 0, errors = 0, plain = 0, received = 0;
};

struct ReviewPage {
  std::int64_t total = 0;
  StatusCounts counts;  // the review's statuses present
  ReviewFilterCounts fcounts;
  std::vector<ReviewItem> items;
};

struct ReviewRow {
  std::string src;
  std::string out;
  std::optional<CropRect> crop;
};

class Store {
 public:
  // `create`: the agent's connection, which makes the file and its table when missing.
  // `existing`: a reader or editor beside it (the review), which never creates the file; a
  // missing file is an error. `read_only` also refuses writes. Every mode brings a database of
  // an older version to the current schema first.
  enum class OpenMode { create, existing, read_only };

  explicit Store(const std::filesystem::path& path, OpenMode mode = OpenMode::create);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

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
  // Sources whose content has this hash, with their status.
  std::vector<std::pair<std::string, std::optional<PhotoStatus>>> sources_with_content(
      const std::string& hash);
  // Sources not yet on the event as far as this database knows: pending or developed, no id.
  std::vector<std::string> sources_without_photo_id();
  struct UploadRow {
    std::string out;
    std::int64_t attempts = 0;
    PhotoStatus status = PhotoStatus::developed;
  };
  std::optional<UploadRow> upload_row(const std::string& src);
  // Photo ids of uploaded rows, lowest first, at most `limit`.
  std::vector<std::int64_t> uploaded_photo_ids(std::int64_t limit);
  std::optional<PhotoRow> photo(const std::string& src);
  StatusCounts counts();

  // What the source's file holds (its content hash), recorded before it is developed.
  void record_content(const std::string& src, const std::string& hash);

  // The agent's transitions.
  void skip_duplicate(const std::string& src);
  struct Developed {
    std::string out;
    std::optional<CropRect> crop;
    std::optional<double> sharpness, horizon;
    bool blurry = false;
  };
  void set_developed(const std::string& src, const Developed& d);
  // `tried`: the source's size and time when it was read for the failed try, when known.
  void fail_develop(const std::string& src, const std::string& error,
                    const std::optional<FileState>& tried = std::nullopt);
  // Failed developments whose source's state at the try is known.
  std::map<std::string, FileState> failed_tries();
  // A failed source whose file is not what was tried any more: developed again.
  void retake_changed(const std::string& src);
  // A source that gave way to a sibling of the same stem which then failed to develop: it is to
  // be developed in its place.
  void take_back_sibling(const std::string& src);
  // The photo is about to leave; `ask_after`: when the event may be asked for it should no answer
  // come (seconds since the epoch).
  void start_upload_try(const std::string& src, double ask_after);
  // A try that did not reach the service, or that it refused: sent again at `next_try`.
  void delay_upload(const std::string& src, std::int64_t attempts, double next_try,
                    const std::string& error);
  // A try whose fate is unknown: the event is asked for the photo at `next_try`, before any
  // new try.
  void delay_unconfirmed(const std::string& src, std::int64_t attempts, double next_try,
                         const std::string& error);
  void set_received_without_id(const std::string& src);
  // The developed file is not a whole JPEG any more (emptied, cut short): the photo is
  // developed again before anything is sent. `reason` is kept as its last error.
  void develop_again(const std::string& src, const std::string& reason);
  // `last_try_unconfirmed`: the try given up on may have reached the service (no usable answer).
  void fail_upload(const std::string& src, const std::string& error,
                   bool last_try_unconfirmed = false);
  void set_uploaded(const std::string& src, std::int64_t photo_id);
  void set_processed(std::int64_t photo_id);

  // The review's reads (store_review.cpp). Failures first, then blurred photos, then the rest;
  // most recently updated first in each.
  ReviewPage review_page(std::int64_t offset, std::int64_t limit);
  // The first row whose source file name is `name`.
  std::optional<ReviewRow> review_row(const std::string& name);
  // Sources of the photos already sent (uploaded, processed or received without an id), in the
  // order they were accepted.
  std::vector<std::string> sent_sources();

  // The review's transitions; each returns how many photos it moved.
  int retry_errors();
  // One blurred photo of that file name released for upload; false when there is none.
  bool release_blurred(const std::string& name);
  int release_all_blurred();
  // Developed and failed-development photos back to pending, their results forgotten.
  int reset_for_reprocess();
  // Sent photos the event no longer holds back to pending, as never sent (photo id forgotten).
  int resend(const std::vector<std::string>& sources);

  // The schema version of this database (PRAGMA user_version).
  int schema_version();
  const std::filesystem::path& path() const { return path_; }
  // The file was there but empty (0 bytes), so the state of every photo it once held is gone:
  // SQLite takes such a file for a new database without a word.
  bool found_emptied() const { return found_emptied_; }
  // The file this store opened is no longer at its path (deleted or replaced): what is written
  // from now on goes to a file nobody will open again.
  bool file_gone() const;

 private:
  int run(const std::string& sql, const std::vector<SqlValue>& args = {});
  std::vector<SqlRow> all(const std::string& sql, const std::vector<SqlValue>& args = {});

  bool found_emptied_ = false;
  std::filesystem::path path_;
  std::uint64_t device_ = 0, inode_ = 0;  // of the file opened
  sqlite3* db_ = nullptr;
  std::mutex lock_;
};

// Typed access to a result cell: null gives the fallback.
std::string text_or(const SqlValue& v, const std::string& fallback = {});
std::int64_t int_or(const SqlValue& v, std::int64_t fallback = 0);
double real_or(const SqlValue& v, double fallback = 0.0);

}  // namespace trevane::agent
