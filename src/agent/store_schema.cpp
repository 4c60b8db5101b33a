// The session database's schema and its history. Each version is one numbered step, applied once
// to every database that has not had it yet (its number lives in `PRAGMA user_version`), in one
// transaction with the version bump, so a database is always exactly at one version and two
// connections opening it together migrate it once. Databases written before the schema carried a
// version are at 0, whatever columns they hold; the first step absorbs that history.
#include <algorithm>
#include <functional>

#include "agent/store_sql.hpp"

namespace trevane::agent::sql {

namespace {

// Step 1: the table as every unversioned database should hold it. Those of the first versions
// lack crop_rect, sharpness and horizon; each missing one is added, the others left alone.
void base_table(sqlite3* db) {
  exec(db, R"(CREATE TABLE IF NOT EXISTS photos (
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
))");
  std::vector<std::string> present;
  for (const auto& row : all(db, "PRAGMA table_info(photos)")) present.push_back(text_or(row[1]));
  const std::pair<const char*, const char*> late[] = {
      {"crop_rect", "ALTER TABLE photos ADD COLUMN crop_rect TEXT"},
      {"sharpness", "ALTER TABLE photos ADD COLUMN sharpness REAL"},
      {"horizon", "ALTER TABLE photos ADD COLUMN horizon REAL"},
  };
  for (const auto& [column, add] : late)
    if (std::find(present.begin(), present.end(), column) == present.end()) exec(db, add);
  // Claiming asks for one status in name order every 0.3 s; this index answers that from the
  // index alone, however large the table grows.
  exec(db, "CREATE INDEX IF NOT EXISTS photos_status_src ON photos(status, src)");
}

// Step 2: the kept frame as four numbers instead of a JSON text ("[0.1, 0.05, 0.8, 0.8]") that
// every reader had to parse. The text is read here, once; a text that is not four numbers was
// never a frame and leaves none.
void crop_as_numbers(sqlite3* db) {
  for (const char* column : {"crop_x", "crop_y", "crop_w", "crop_h"})
    exec(db, (std::string("ALTER TABLE photos ADD COLUMN ") + column + " REAL").c_str());
  exec(db, R"(UPDATE photos SET
  crop_x = json_extract(crop_rect, '$[0]'), crop_y = json_extract(crop_rect, '$[1]'),
  crop_w = json_extract(crop_rect, '$[2]'), crop_h = json_extract(crop_rect, '$[3]')
WHERE json_valid(crop_rect) AND json_type(crop_rect) = 'array'
  AND json_array_length(crop_rect) = 4
  AND json_type(crop_rect, '$[0]') IN ('integer', 'real')
  AND json_type(crop_rect, '$[1]') IN ('integer', 'real')
  AND json_type(crop_rect, '$[2]') IN ('integer', 'real')
  AND json_type(crop_rect, '$[3]') IN ('integer', 'real'))");
  exec(db, "ALTER TABLE photos DROP COLUMN crop_rect");
}

// Step 3: each source's content hash (hex SHA-256), written when it is first developed, so a
// photo that comes back under another name is known for what it is.
void content_hash(sqlite3* db) {
  exec(db, "ALTER TABLE photos ADD COLUMN content_hash TEXT");
  exec(db, "CREATE INDEX IF NOT EXISTS photos_content_hash ON photos(content_hash)");
}

// Step 4: the size and time the source had when its development failed, so a file that changes
// afterwards (a copy that went on after a pause) is taken again.
void tried_file(sqlite3* db) {
  exec(db, "ALTER TABLE photos ADD COLUMN tried_size INTEGER");
  exec(db, "ALTER TABLE photos ADD COLUMN tried_mtime_ns INTEGER");
}

// Step 5: whether an upload given up had its last try unconfirmed (no usable answer: the service
// may hold the photo), so that putting it back into the queue asks the event before it is sent.
void unconfirmed_at_give_up(sqlite3* db) {
  exec(db, "ALTER TABLE photos ADD COLUMN last_try_unconfirmed INTEGER NOT NULL DEFAULT 0");
}

const std::function<void(sqlite3*)> STEPS[] = {base_table, crop_as_numbers, content_hash,
                                               tried_file, unconfirmed_at_give_up};

}  // namespace

int schema_version(sqlite3* db) {
  const auto rows = all(db, "PRAGMA user_version");
  return rows.empty() ? 0 : static_cast<int>(int_or(rows[0][0]));
}

int latest_schema_version() {
  return static_cast<int>(std::size(STEPS));
}

void migrate(sqlite3* db) {
  // Read outside a transaction first: the usual case, an up-to-date database, takes no lock.
  if (schema_version(db) >= latest_schema_version()) return;
  exec(db, "BEGIN IMMEDIATE");
  try {
    for (int version = schema_version(db); version < latest_schema_version(); ++version) {
      STEPS[version](db);
      exec(db, ("PRAGMA user_version = " + std::to_string(version + 1)).c_str());
    }
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace trevane::agent::sql
