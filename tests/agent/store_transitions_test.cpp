// The store's transitions write the status texts older databases hold, each moves only the rows
// it names and stamps them `updated`; databases left by older versions open and migrate once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent/store.hpp"
#include "support/fixtures.hpp"
#include "support/session_sql.hpp"

namespace trevane::agent {
namespace {

namespace fs = std::filesystem;

// Each pair is checked in both directions, so a text changed only where statuses are written, or
// only where they are read, still fails.
TEST(StoreTransitions, StatusTextsAreTheStoredOnes) {
  const std::pair<PhotoStatus, std::string> texts[] = {
      {PhotoStatus::pending, "pending"},
      {PhotoStatus::developed, "developed"},
      {PhotoStatus::uploaded, "uploaded"},
      {PhotoStatus::processed, "processed"},
      {PhotoStatus::skipped_duplicate, "skipped_duplicate"},
      {PhotoStatus::error_dev, "error_dev"},
      {PhotoStatus::error_upload, "error_upload"},
      {PhotoStatus::flagged_blurry, "flagged_blurry"},
  };
  for (const auto& [status, text] : texts) {
    EXPECT_EQ(status_text(status), text);
    EXPECT_EQ(parse_status(text), status);
  }
  // Parsing is case-sensitive, and a text outside the table gives nullopt, not a fallback status.
  EXPECT_EQ(parse_status("Pending"), std::nullopt);
  EXPECT_EQ(parse_status(""), std::nullopt);
}

TEST(StoreTransitions, EachTransitionWritesItsRowOnly) {
  testing::TempDir dir;
  Store store(dir / "_trevane.db");
  auto status = [&](const std::string& src) { return store.photo(src).value().status; };
  EXPECT_TRUE(store.add_detected("/p/a.jpg", 10));
  EXPECT_FALSE(store.add_detected("/p/a.jpg", 10));  // known: left as it is
  // A scan's files go in together; each says whether it was new, in order.
  EXPECT_EQ(store.add_detected({{"/p/b.jpg", 10}, {"/p/a.jpg", 10}, {"/p/c.jpg", 10}}),
            (std::vector<bool>{true, false, true}));
  for (const char* src : {"/p/d.jpg", "/p/e.jpg", "/q/a.jpg"}) store.add_detected(src, 10);
  EXPECT_EQ(store.sources_in(PhotoStatus::pending, 3),
            (std::vector<std::string>{"/p/a.jpg", "/p/b.jpg", "/p/c.jpg"}));

  store.set_developed("/p/a.jpg",
                      {"/out/a.jpg", CropRect{0.1, 0.2, 0.5, 0.6}, 3.5, std::nullopt, false});
  store.set_developed("/p/b.jpg", {"/out/b.jpg", std::nullopt, 0.5, std::nullopt, true});
  store.fail_develop("/p/c.jpg", "Photo illisible");
  store.skip_duplicate("/p/d.jpg");
  const PhotoRow a = store.photo("/p/a.jpg").value();
  EXPECT_EQ(a.status, PhotoStatus::developed);
  EXPECT_EQ(a.out, "/out/a.jpg");
  EXPECT_EQ(a.crop, (CropRect{0.1, 0.2, 0.5, 0.6}));
  EXPECT_EQ(a.sharpness, 3.5);
  EXPECT_EQ(a.horizon, std::nullopt);
  EXPECT_EQ(store.photo("/p/b.jpg")->crop, std::nullopt);
  EXPECT_EQ(status("/p/b.jpg"), PhotoStatus::flagged_blurry);
  EXPECT_EQ(status("/p/c.jpg"), PhotoStatus::error_dev);
  EXPECT_EQ(store.photo("/p/c.jpg")->error, "Photo illisible");
  EXPECT_EQ(status("/p/d.jpg"), PhotoStatus::skipped_duplicate);
  EXPECT_EQ(status("/p/e.jpg"), PhotoStatus::pending);

  const auto under_p = store.sources_starting_with("/p/");
  EXPECT_EQ(under_p.size(), 5u);
  EXPECT_EQ(store.sources_without_photo_id(),
            (std::vector<std::string>{"/p/a.jpg", "/p/e.jpg", "/q/a.jpg"}));

  // A failed try is not yet due; then a try that worked and the analysis.
  store.delay_upload("/p/a.jpg", 1, 4e9, "503");
  EXPECT_EQ(store.sources_in(PhotoStatus::developed, 10, 1e9), std::vector<std::string>{});
  EXPECT_EQ(store.upload_row("/p/a.jpg")->attempts, 1);
  store.set_uploaded("/p/a.jpg", 77);
  EXPECT_EQ(status("/p/a.jpg"), PhotoStatus::uploaded);
  EXPECT_EQ(store.photo("/p/a.jpg")->error, std::nullopt);  // the failed try's error is cleared
  EXPECT_EQ(store.uploaded_photo_ids(20), std::vector<std::int64_t>{77});
  store.set_processed(77);
  EXPECT_EQ(status("/p/a.jpg"), PhotoStatus::processed);
  store.fail_upload("/p/e.jpg", "413");
  EXPECT_EQ(status("/p/e.jpg"), PhotoStatus::error_upload);
  EXPECT_EQ(store.counts(), (StatusCounts{{PhotoStatus::error_dev, 1},
                                          {PhotoStatus::error_upload, 1},
                                          {PhotoStatus::flagged_blurry, 1},
                                          {PhotoStatus::pending, 1},
                                          {PhotoStatus::processed, 1},
                                          {PhotoStatus::skipped_duplicate, 1}}));
}

// Every transition, the agent's and the review's, stamps the rows it moves: the review orders by
// `updated`, and a photo put back into the queue must come up as just changed.
TEST(StoreTransitions, EveryTransitionSetsUpdated) {
  testing::TempDir dir;
  const fs::path db = dir / "_trevane.db";
  Store store(db);
  testing::SessionSql sql(db);
  struct Case {
    const char* name;
    PhotoStatus from;
    std::function<void(const std::string& src)> move;
    PhotoStatus to;
  };
  const std::vector<Case> cases = {
      {"skip_duplicate", PhotoStatus::pending, [&](auto& s) { store.skip_duplicate(s); },
       PhotoStatus::skipped_duplicate},
      {"set_developed", PhotoStatus::pending,
       [&](auto& s) {
         store.set_developed(s, {"/o.jpg", std::nullopt, {}, {}, false});
       },
       PhotoStatus::developed},
      {"fail_develop", PhotoStatus::pending, [&](auto& s) { store.fail_develop(s, "x"); },
       PhotoStatus::error_dev},
      {"delay_upload", PhotoStatus::developed, [&](auto& s) { store.delay_upload(s, 1, 0, "x"); },
       PhotoStatus::developed},
      {"fail_upload", PhotoStatus::developed, [&](auto& s) { store.fail_upload(s, "x"); },
       PhotoStatus::error_upload},
      {"set_uploaded", PhotoStatus::developed, [&](auto& s) { store.set_uploaded(s, 5); },
       PhotoStatus::uploaded},
      {"set_processed", PhotoStatus::uploaded, [&](auto&) { store.set_processed(5); },
       PhotoStatus::processed},
      {"retry_errors (upload)", PhotoStatus::error_upload, [&](auto&) { store.retry_errors(); },
       PhotoStatus::developed},
      {"retry_errors (develop)", PhotoStatus::error_dev, [&](auto&) { store.retry_errors(); },
       PhotoStatus::pending},
      {"release_blurred", PhotoStatus::flagged_blurry,
       [&](auto& s) { store.release_blurred(fs::path(s).filename().string()); },
       PhotoStatus::developed},
      {"release_all_blurred", PhotoStatus::flagged_blurry,
       [&](auto&) { store.release_all_blurred(); }, PhotoStatus::developed},
      {"reset_for_reprocess", PhotoStatus::developed, [&](auto&) { store.reset_for_reprocess(); },
       PhotoStatus::pending},
      {"resend", PhotoStatus::processed, [&](auto& s) { store.resend({s}); }, PhotoStatus::pending},
      {"develop_again", PhotoStatus::developed, [&](auto& s) { store.develop_again(s, "x"); },
       PhotoStatus::pending},
      {"take_back_sibling", PhotoStatus::skipped_duplicate,
       [&](auto& s) { store.take_back_sibling(s); }, PhotoStatus::pending},
      {"retake_changed", PhotoStatus::error_dev, [&](auto& s) { store.retake_changed(s); },
       PhotoStatus::pending},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = "/p/" + std::to_string(n++) + ".jpg";
    sql.run("DELETE FROM photos");
    sql.run(
        "INSERT INTO photos (src, size, status, out, photo_id, updated) VALUES (?, 1, ?, ?, ?, 0)",
        {src, std::string(status_text(c.from)), std::string("/o.jpg"), std::int64_t{5}});
    c.move(src);
    const PhotoRow row = store.photo(src).value();
    EXPECT_EQ(row.status, c.to);
    EXPECT_GT(row.updated, 1e9);
  }
}

// Transitions taken by one thread while another may have moved the row already leave a row in
// any other state as it is: a photo the event was found to hold while it was being developed
// stays skipped, and only a skipped sibling, a failed development or a developed file is taken
// back.
TEST(StoreTransitions, GuardedTransitionsLeaveOtherStatesAlone) {
  testing::TempDir dir;
  const fs::path db = dir / "_trevane.db";
  Store store(db);
  testing::SessionSql sql(db);
  struct Case {
    const char* name;
    PhotoStatus at;
    std::function<void(const std::string& src)> move;
  };
  const std::vector<Case> cases = {
      {"set_developed", PhotoStatus::skipped_duplicate,
       [&](auto& s) { store.set_developed(s, {"/o.jpg", std::nullopt, {}, {}, false}); }},
      {"take_back_sibling", PhotoStatus::developed, [&](auto& s) { store.take_back_sibling(s); }},
      {"retake_changed", PhotoStatus::developed, [&](auto& s) { store.retake_changed(s); }},
      {"develop_again", PhotoStatus::uploaded, [&](auto& s) { store.develop_again(s, "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql.run("DELETE FROM photos");
    sql.run("INSERT INTO photos (src, size, status, updated) VALUES ('/p/a.jpg', 1, ?, 0)",
            {std::string(status_text(c.at))});
    c.move("/p/a.jpg");
    EXPECT_EQ(store.photo("/p/a.jpg").value().status, c.at);
  }
}

// Databases as earlier versions made them, each created here with that version's own statements:
// the first table without the late columns, and today's unversioned one whose frames are JSON
// texts. Each opens (as the agent, as the review, read-only), reaches the current schema once,
// and keeps its rows; a frame text is read into four numbers, a malformed one leaves no frame.
TEST(StoreMigration, DatabasesOfEarlierVersionsOpenAndMigrateOnce) {
  const std::string first_table =
      "CREATE TABLE photos (src TEXT PRIMARY KEY, size INTEGER, status TEXT NOT NULL DEFAULT "
      "'pending', out TEXT, photo_id INTEGER, attempts INTEGER DEFAULT 0, next_try REAL DEFAULT 0, "
      "error TEXT, updated REAL);"
      "INSERT INTO photos (src, size, status, out, updated) VALUES ('/p/a.jpg', 10, "
      "'developed', '/o/a.jpg', 1.0);";
  const std::string todays_table =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS photos (src TEXT PRIMARY KEY, size INTEGER, status TEXT NOT "
      "NULL DEFAULT 'pending', out TEXT, photo_id INTEGER, attempts INTEGER DEFAULT 0, next_try "
      "REAL DEFAULT 0, error TEXT, crop_rect TEXT, sharpness REAL, horizon REAL, updated REAL);"
      "CREATE INDEX IF NOT EXISTS photos_status_src ON photos(status, src);"
      "INSERT INTO photos (src, size, status, out, crop_rect, sharpness, horizon, updated) VALUES "
      "('/p/a.jpg', 10, 'developed', '/o/a.jpg', '[0.1, 0.05, 0.8, 0.8]', 4.25, -1.5, 1.0),"
      "('/p/b.jpg', 10, 'uploaded', '/o/b.jpg', '[0, 1e-05, 1, 0.75]', NULL, NULL, 2.0),"
      "('/p/c.jpg', 10, 'error_dev', NULL, 'pas un cadre', NULL, NULL, 3.0),"
      "('/p/d.jpg', 10, 'pending', NULL, '[0.1, 0.2, \"x\", 0.4]', NULL, NULL, 4.0);";
  struct Case {
    const char* name;
    const std::string* ddl;
    Store::OpenMode mode;
  } cases[] = {
      {"first table, agent", &first_table, Store::OpenMode::create},
      {"today's table, agent", &todays_table, Store::OpenMode::create},
      {"today's table, review", &todays_table, Store::OpenMode::existing},
      {"today's table, review read-only", &todays_table, Store::OpenMode::read_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path db = dir / "_trevane.db";
    testing::SessionSql(db).run(*c.ddl);
    {
      Store store(db, c.mode);
      EXPECT_GE(store.schema_version(), 2);
      const PhotoRow a = store.photo("/p/a.jpg").value();
      EXPECT_EQ(a.status, PhotoStatus::developed);
      EXPECT_EQ(a.out, "/o/a.jpg");
      EXPECT_EQ(a.updated, 1.0);
      if (c.ddl == &todays_table) {
        EXPECT_EQ(a.crop, (CropRect{0.1, 0.05, 0.8, 0.8}));
        EXPECT_EQ(a.sharpness, 4.25);
        EXPECT_EQ(a.horizon, -1.5);
        EXPECT_EQ(store.photo("/p/b.jpg")->crop, (CropRect{0, 1e-05, 1, 0.75}));
        EXPECT_EQ(store.photo("/p/c.jpg")->crop, std::nullopt);
        EXPECT_EQ(store.photo("/p/d.jpg")->crop, std::nullopt);
        const ReviewPage page = store.review_page(0, 10);
        EXPECT_EQ(page.fcounts.crop, 2);
        EXPECT_EQ(page.fcounts.horizon, 1);
        EXPECT_EQ(store.review_row("a.jpg")->crop, (CropRect{0.1, 0.05, 0.8, 0.8}));
      } else {
        EXPECT_EQ(a.crop, std::nullopt);
        EXPECT_EQ(a.sharpness, std::nullopt);
      }
    }
    // The text form is gone: nothing is left to be read two ways.
    testing::SessionSql sql(db);
    bool text_column = false;
    for (const auto& col : sql.all("PRAGMA table_info(photos)"))
      text_column |= text_or(col[1]) == "crop_rect";
    EXPECT_FALSE(text_column);
    // Opened again, by each kind of connection: no step runs twice (a second column addition
    // would fail the opening).
    const int version = Store(db).schema_version();
    for (const auto mode :
         {Store::OpenMode::create, Store::OpenMode::existing, Store::OpenMode::read_only})
      EXPECT_EQ(Store(db, mode).schema_version(), version);
    EXPECT_EQ(Store(db).counts().size(), c.ddl == &todays_table ? 4u : 1u);
  }
}

// The agent and the review opening one old database at the same moment migrate it once between
// them, and both open.
TEST(StoreMigration, TwoConnectionsOpeningTogetherMigrateOnce) {
  for (int trial = 0; trial < 10; ++trial) {
    testing::TempDir dir;
    const fs::path db = dir / "_trevane.db";
    testing::SessionSql(db).run(
        "CREATE TABLE photos (src TEXT PRIMARY KEY, size INTEGER, status TEXT NOT NULL DEFAULT "
        "'pending', out TEXT, photo_id INTEGER, attempts INTEGER DEFAULT 0, next_try REAL "
        "DEFAULT 0, error TEXT, crop_rect TEXT, sharpness REAL, horizon REAL, updated REAL);"
        "INSERT INTO photos (src, size, crop_rect, updated) VALUES ('/p/a.jpg', 1, "
        "'[0.5, 0.5, 0.25, 0.25]', 0)");
    std::atomic<int> opened{0};
    std::vector<std::thread> openers;
    for (const auto mode : {Store::OpenMode::create, Store::OpenMode::existing})
      openers.emplace_back([&, mode] {
        try {
          Store store(db, mode);
          if (store.photo("/p/a.jpg")->crop == CropRect{0.5, 0.5, 0.25, 0.25}) ++opened;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
    for (auto& t : openers) t.join();
    EXPECT_EQ(opened, 2);
  }
}

}  // namespace
}  // namespace trevane::agent
